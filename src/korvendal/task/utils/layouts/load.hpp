// Chip layouts read from three workbooks: a qubit workbook and a coupler
// workbook that give each element its pad, and a pad workbook that describes
// every pad.
//
//   qubit workbook    column 0 qubit name,   column 4 pad name
//   coupler workbook  column 0 coupler name, column 3 pad name
//   pad workbook      column 0 pad name,     column 2 description
//
// A description is a mapping literal, for example {'style': 'Q', 'qb': (3, 4)}:
// "style" "Q" (a qubit at position "qb"), "C" (a coupler between the qubits at
// the positions of "cpl", else of "qb") or "TL" (a pad of feedline "T" + the
// text of "tl"); any other style is ignored. Descriptions are read by the
// literal reader only, never evaluated. Positions compare by value: a
// bracketed list equals the tuple of the same numbers.
//
// The workbooks are read with platform::xlsx, each part limited by the option
// `xlsx_max_part_bytes` (default 64 MiB).
#pragma once

#include <cstdint>
#include <string>

#include "base/value.hpp"
#include "platform/xlsx/xlsx.hpp"

namespace korvendal::layouts::load {

// 读取 .xlsx 文件，将第 key_col 列和第 value_col 列的值分别作为 key、value，返回一个字典。
// :param filepath: Excel 文件路径
// :param key_col: 用作字典键的列索引（0 表示第一列）
// :param value_col: 用作字典值的列索引（0 表示第一列）
// :param sheet_name: 要读取的 sheet 名称或索引，默认第一个 sheet
// :return: { key: value, ... } 形式的字典
//
// Row 1 is the header. A key on several rows keeps the place of its first
// row and takes the value of its last. Empty cells give None. Negative
// columns count from the last. The reader's errors pass through
// (platform/xlsx/xlsx.hpp).
base::Value read_xlsx_to_dict(const std::string& filepath, std::int64_t key_col = 0, std::int64_t value_col = 4,
                              const platform::xlsx::SheetRef& sheet_name = std::int64_t{0});

// 从 .xlsx 文件中加载布局信息。
// :param qubit_info: 量子比特信息文件路径
// :param coupler_info: 耦合器信息文件路径
// :param pad_info: 垫片信息文件路径
// :return: 布局信息
//
// The completed layout of "qubits" (one per "Q" pad, in pad workbook order:
// "pos" the pad's "qb" as written, "pad"), "couplers" (one per "C" pad:
// "qubits" the names of the qubits at its positions, "pad") and "feedlines"
// (one per feedline, in the order of its first pad: "pads").
// Errors, each naming the pad (prefix "load_layout_from_xlsx: "):
//   TypeError   a description that is not a text, or not a mapping; ends that
//               are not a sequence;
//   SyntaxError / NotALiteralError / ValueError  a description that is not a
//               literal ("pad 'P1': the description is not a literal: ...");
//   KeyError    a missing "style", "qb" or "tl"; a pad named in neither the
//               qubit nor the coupler workbook; a coupler end at a position
//               where no qubit is;
//   ValueError  a pad named for two elements (two rows, or both workbooks);
//               two qubit pads at one position.
base::Value load_layout_from_xlsx(const std::string& qubit_info, const std::string& coupler_info,
                                  const std::string& pad_info);

}  // namespace korvendal::layouts::load
