#include "korvendal/task/mcp/gate_ranges.hpp"

#include <cmath>
#include <optional>
#include <span>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/setting_refusal.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace rz = platform::razud;

[[noreturn]] void refuse(std::string_view tool, const std::string& key, const std::string& range,
                         const std::string& why, const Value& given) {
  throw base::ValueError(rz::setting_refusal(tool, key, range, why, given));
}

std::string number(double x) { return base::repr_real(x); }

const Value* given_of(const Value& params, const char* key) {
  return params.is_dict() ? params.as_dict().find(Value(key)) : nullptr;
}

// The gates' settings besides frequencies and what the memory checks
// bound, by kind.
enum class Kind { Amplitude, DriveAmplitude, Time, Number, NonZero, NumberOrNone };

struct GateSetting {
  const char* key;
  Kind kind;
};

const GateSetting kDrive[] = {
    {"amp", Kind::DriveAmplitude}, {"alpha", Kind::NonZero}, {"beta", Kind::Number}, {"eps", Kind::Number},
};

const GateSetting kReadout[] = {
    {"amp", Kind::Amplitude}, {"ring_up_amp", Kind::Amplitude}, {"edge_z", Kind::Time},
    {"phi", Kind::Number},    {"threshold", Kind::Number},      {"bias", Kind::NumberOrNone},
};

// The largest size of the "R" gate's amp whose product with alpha, of size
// `scale`, lies within full scale (eight digits); infinite where every
// finite amp does.
double most_drive_amp(double scale) {
  const double most = down_to_digits(1 / scale);
  // (Eight digits taken down may round up past the end by a trifle: the
  // eight-digit number below then.)
  return std::isfinite(most) && most * scale > 1 ? down_to_digits(most * (1 - 1e-10)) : most;
}

// Whether the "R" gate as experiment `tool` plays it divides by its alpha:
// its DRAG scaling beta / alpha is formed but for a pulse of the cosine
// family whose beta is 0, which then plays amp times 0 (drag plays betas of
// its own).
bool divides_by_alpha(std::string_view tool, const Value& params) {
  const Value* shape = given_of(params, "shape");
  const Value* beta = given_of(params, "beta");
  return tool == "drag" || u3::detuning_on_own_carrier(shape ? *shape : Value("cosPulse")) ||
         (beta && rz::setting_number(*beta) != 0.0);
}

void check_gate(std::string_view tool, const std::string& prefix, const Value& params, const std::string& where,
                std::span<const GateSetting> settings) {
  for (const GateSetting& s : settings) {
    const Value* v = given_of(params, s.key);
    if (v == nullptr || (s.kind == Kind::NumberOrNone && v->is_none())) continue;
    const auto x = rz::setting_number(*v);
    const std::string key = prefix + s.key;
    switch (s.kind) {
      case Kind::Amplitude:
        if (!x || std::abs(*x) > 1)
          refuse(tool, key, "an amplitude from -1.0 to 1.0 of the channel's full scale",
                 where + " plays samples within its full scale", *v);
        break;
      case Kind::DriveAmplitude: {
        // The drive plays amp times alpha (an alpha that is no number is
        // named by its own check, and leaves amp's range as at alpha 1).
        const Value* a = given_of(params, "alpha");
        const auto alpha = a ? rz::setting_number(*a) : std::nullopt;
        const double scale = alpha ? std::abs(*alpha) : 1.0;
        if (scale == 1) {
          if (!x || std::abs(*x) > 1)
            refuse(tool, key, "an amplitude from -1.0 to 1.0 of the channel's full scale",
                   where + " plays samples within its full scale", *v);
          break;
        }
        const double most = most_drive_amp(scale);
        if (x && (!std::isfinite(most) || std::abs(*x) <= most)) break;
        refuse(tool, key,
               std::isfinite(most) ? "a number from " + number(-most) + " to " + number(most) : "a finite number",
               where + " plays samples within its full scale, and the gate plays amp times " + prefix + "alpha (" +
                   a->repr() + ")",
               *v);
        break;
      }
      case Kind::Time:
        if (!x || *x < 0 || *x > kLongestWait)
          refuse(tool, key, "a time from 0 to " + number(kLongestWait) + " seconds", kLongestWaitWhy, *v);
        break;
      case Kind::NonZero:
        if (!x || (*x == 0 && divides_by_alpha(tool, params)))
          refuse(tool, key, "a finite number other than 0", "the gate divides by it", *v);
        break;
      case Kind::Number:
      case Kind::NumberOrNone:
        if (!x) refuse(tool, key, s.kind == Kind::Number ? "a finite number" : "None or a finite number",
                       "the gate computes with it", *v);
        break;
    }
  }
}

}  // namespace

void check_drive_gate(std::string_view tool, const std::string& prefix, const base::Value& params,
                      const std::string& where) {
  check_gate(tool, prefix, params, where, kDrive);
}

void check_readout_gate(std::string_view tool, const std::string& prefix, const base::Value& params,
                        const std::string& where) {
  check_gate(tool, prefix, params, where, kReadout);
}

}  // namespace korvendal::task::mcp
