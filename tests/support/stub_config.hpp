// A compile configuration for tests over a tree of values: `query` answers
// dot-separated keys (KeyError with the key's repr when absent) and notes
// each question in the compiler's call log ("query('etc.mapping')"), so that
// a test sees it in order with the compiler's own calls. The channel and
// gate questions are not answered.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "platform/vuzave/channel_info.hpp"
#include "platform/vuzave/config.hpp"

namespace test_support {

class StubConfig final : public platform::vuzave::CompileConfig {
 public:
  explicit StubConfig(base::Value tree) : tree_(std::move(tree)) {}

  base::Value query(std::string_view key) override {
    platform::vuzave::call_log::note("query(" + base::repr_text(key) + ")");
    const base::Value* at = &tree_;
    std::size_t begin = 0;
    while (true) {
      const std::size_t dot = key.find('.', begin);
      at = at->get(key.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
      if (at == nullptr) throw base::KeyError(base::repr_text(key));
      if (dot == std::string_view::npos) return *at;
      begin = dot + 1;
    }
  }

  const std::shared_ptr<const platform::vuzave::GateConfig>& _getGateConfig(std::string_view, std::span<const std::string>,
                                                                     const base::Value&) override {
    throw base::NotImplementedError("StubConfig answers no gate question");
  }
  const std::shared_ptr<const platform::vuzave::AWGChannelInfo>& _getAWGChannel(
      std::string_view, std::span<const std::string>) override {
    throw base::NotImplementedError("StubConfig answers no channel question");
  }
  const std::shared_ptr<const platform::vuzave::MultADChannel>& _getADChannel(std::string_view) override {
    throw base::NotImplementedError("StubConfig answers no readout question");
  }
  std::vector<std::string> _getAllQubitLabels() override {
    throw base::NotImplementedError("StubConfig answers no qubit question");
  }

  base::Value& tree() { return tree_; }

 private:
  base::Value tree_;
};

}  // namespace test_support
