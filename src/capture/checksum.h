#pragma once
// The checksum of a queued record: fields of the row formatted with a fixed
// pattern ("%s:%s:%v") and never hashed. Stored checksums are compared byte for
// byte with new ones, so the conversions are exact and locale-free:
//   %s    a text as used in the record (NULL already made empty)
//   %v    a truth value as true/false; a number in its shortest round-trip form,
//         with an exponent (d.ddde±XX) when the decimal exponent is below -4 or
//         6 or more (1.5e+06, 1e-05, 0, 2.5); an integer or text as %d / %s
//   %d    an integer in decimal
//   %t    a truth value as true/false
//   %.Nf  a number with exactly N decimals, nearest to the stored value, an exact
//         tie going to the even digit
//   %%    a percent sign
// A verb that does not fit its argument prints "%!verb(type=value)", and a missing
// argument "%!verb(MISSING)", so a wrong pattern shows in the data instead of
// crashing a reader.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace livanto {

class ChecksumArg {
 public:
  ChecksumArg(std::string_view s) : v_(s) {}
  ChecksumArg(const std::string& s) : v_(std::string_view(s)) {}
  ChecksumArg(const char* s) : v_(std::string_view(s)) {}
  ChecksumArg(bool b) : v_(b) {}
  ChecksumArg(int i) : v_(std::int64_t{i}) {}
  ChecksumArg(long i) : v_(std::int64_t{i}) {}
  ChecksumArg(long long i) : v_(static_cast<std::int64_t>(i)) {}
  ChecksumArg(double d) : v_(d) {}

  const std::variant<std::string_view, bool, std::int64_t, double>& value() const { return v_; }

 private:
  std::variant<std::string_view, bool, std::int64_t, double> v_;
};

std::string formatChecksum(std::string_view pattern, std::initializer_list<ChecksumArg> args);

// The %v form of a number on its own (1.5e+06, 1e-05, 5.5).
std::string formatShortestG(double v);
// The %.Nf form of a number on its own.
std::string formatFixed(double v, int decimals);

}  // namespace livanto
