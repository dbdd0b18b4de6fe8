// Reads the literal text of historian answers into host objects, as ast.literal_eval would.
#include "acquisition/literal_parser.hpp"

#include "module/signal_poll.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {
namespace {

// Far below the nesting at which the host's parser or literal_eval give up.
constexpr int kMaxDepth = 100;
// The host never limits int text of up to 640 digits; longer text may meet its digit limit.
constexpr std::ptrdiff_t kMaxIntDigits = 640;
// Up to 18 decimal digits always fit a signed 64-bit integer.
constexpr std::ptrdiff_t kMaxMachineDigits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive-descent reader over ASCII text. Every method answers false, with no host error set,
// when the text is not one of the forms it knows; the caller then hands the text to the host.
// Line ends are LF or CR LF (the host reads both as one line feed); a lone CR is left to the host.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text: leading blanks and tabs (the host strips those), one value, then blanks and
  // tabs and finally line ends only (anything else after a line end is indentation to the host).
  bool document(py::object& out) {
    skip_leading();
    return value(&out, 0) && at_document_end();
  }

  // The whole text as a list or tuple of rows, each a list or tuple of at least two items: the
  // second item of every row goes to `samples`. The rows themselves are never built, which also
  // spares the host's cycle collector one container per row. False for any other shape.
  bool row_samples(py::list& samples) {
    return rows([&](Py_ssize_t) { return row_sample(samples); });
  }

  // row_samples for answers whose every sample is a float token: the samples as their doubles,
  // with no host object made. False as soon as a sample is anything else.
  bool row_doubles(std::vector<double>& samples) {
    return rows([&](Py_ssize_t) { return row_double(samples); });
  }

 private:
  // The whole text as a list or tuple whose items `row` reads one by one.
  template <class Row>
  bool rows(Row&& row) {
    skip_leading();
    const char open = peek();
    if (open != '[' && open != '(') return false;
    ++p_;
    Shape shape;
    if (!items(closer(open), 1, shape, row)) return false;
    // "(row)" is the row itself, not a tuple of one row.
    return !shape.parenthesised_single(open) && at_document_end();
  }

  // A number token as scanned: where its digits start, how many precede the point, its sign.
  struct Token {
    const char* start = nullptr;
    const char* digits = nullptr;
    std::ptrdiff_t int_digits = 0;
    bool negative = false;
    bool is_float = false;
  };

  // What an item list looked like, to tell a tuple from a parenthesised value.
  struct Shape {
    Py_ssize_t count = 0;
    bool comma_after_last = false;
    bool parenthesised_single(char open) const {
      return open == '(' && count == 1 && !comma_after_last;
    }
  };

  static char closer(char open) { return open == '[' ? ']' : ')'; }

  // The text ends in a NUL (see the header), so the character at end_ can be read: it stops
  // every scan as no other character would, and p_ == end_ tells it from a NUL inside the text.
  char peek() const { return *p_; }

  // Length of the line end at p_: 1 for LF, 2 for CR LF, 0 for anything else.
  std::ptrdiff_t line_end() const {
    if (peek() == '\n') return 1;
    if (peek() == '\r' && end_ - p_ >= 2 && p_[1] == '\n') return 2;
    return 0;
  }

  void skip_leading() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }

  bool at_document_end() {
    while (peek() == ' ' || peek() == '\t') ++p_;
    while (const std::ptrdiff_t n = line_end()) p_ += n;
    return p_ == end_;
  }

  // Inside brackets the host ignores line structure; blanks, tabs and line ends are accepted.
  void skip_blanks() {
    for (;;) {
      if (peek() == ' ' || peek() == '\t') {
        ++p_;
      } else if (const std::ptrdiff_t n = line_end()) {
        p_ += n;
      } else {
        return;
      }
    }
  }

  // A number, keyword or closing bracket must be followed by one of these, or the end.
  bool at_token_end() const {
    if (p_ == end_) return true;
    switch (*p_) {
      case ' ':
      case '\t':
      case '\n':
      case ',':
      case ']':
      case ')':
        return true;
      default:
        return line_end() != 0;
    }
  }

  // One value into *out; with no `out`, the value is checked by the same rules and not built.
  bool value(py::object* out, int depth) {
    const char c = peek();
    if (c == '[' || c == '(') {
      ++p_;
      return sequence(out, c, depth + 1);
    }
    if (is_digit(c) || c == '.' || c == '-' || c == '+') return number(out);
    if (c == '\'') return text(out);
    return keyword(out);
  }

  // After an opening bracket: items separated by commas, one trailing comma allowed, up to the
  // closing bracket. `item(index)` reads each item.
  template <class Item>
  bool items(char close, int depth, Shape& shape, Item&& item) {
    if (depth > kMaxDepth) return false;
    skip_blanks();
    if (peek() == close) {
      ++p_;
      return true;
    }
    for (;;) {
      poll_.step();
      if (!item(shape.count)) return false;
      ++shape.count;
      skip_blanks();
      if (peek() == close) {
        ++p_;
        shape.comma_after_last = false;
        return true;
      }
      if (peek() != ',') return false;
      ++p_;
      skip_blanks();
      shape.comma_after_last = true;
      if (peek() == close) {
        ++p_;
        return true;
      }
    }
  }

  // A list, a tuple, or (one item in parentheses without a comma) just that item.
  bool sequence(py::object* out, char open, int depth) {
    Shape shape;
    if (out == nullptr) {
      return items(closer(open), depth, shape, [&](Py_ssize_t) { return value(nullptr, depth); });
    }
    py::list elements;
    auto element = [&](Py_ssize_t) {
      py::object item;
      if (!value(&item, depth)) return false;
      elements.append(item);
      return true;
    };
    if (!items(closer(open), depth, shape, element)) return false;
    if (open == '[') {
      *out = std::move(elements);
    } else if (shape.parenthesised_single(open)) {
      *out = elements[0];
    } else {
      *out = py::reinterpret_steal<py::object>(PyList_AsTuple(elements.ptr()));
      if (!*out) throw_python_error();
    }
    return true;
  }

  // One row of row_samples: its items are checked (so the whole text is) but only the second is
  // built.
  bool row_sample(py::list& samples) {
    const char open = peek();
    if (open != '[' && open != '(') return false;
    ++p_;
    py::object second;
    Shape shape;
    auto element = [&](Py_ssize_t index) { return value(index == 1 ? &second : nullptr, 2); };
    if (!items(closer(open), 2, shape, element)) return false;
    if (shape.count < 2 || shape.parenthesised_single(open)) return false;
    samples.append(second);
    return true;
  }

  bool row_double(std::vector<double>& samples) {
    const char open = peek();
    if (open != '[' && open != '(') return false;
    ++p_;
    double second = 0.0;
    Shape shape;
    auto element = [&](Py_ssize_t index) {
      if (index != 1) return value(nullptr, 2);
      Token token;
      return scan_number(token) && token.is_float && to_double(token, second);
    };
    if (!items(closer(open), 2, shape, element)) return false;
    if (shape.count < 2 || shape.parenthesised_single(open)) return false;
    samples.push_back(second);
    return true;
  }

  // A decimal literal with at most one sign glued to it. Floats go through the host's own
  // string-to-double conversion of the exact token, so they round as the host's literals do.
  bool number(py::object* out) {
    Token token;
    if (!scan_number(token)) return false;
    if (out == nullptr) return token.is_float || int_known(token.digits, token.int_digits);
    if (token.is_float) {
      double real = 0.0;
      if (!to_double(token, real)) return false;
      *out = py::float_(real);
      return true;
    }
    return make_int(*out, token.start, token.digits, token.int_digits, token.negative);
  }

  bool scan_number(Token& token) {
    token.start = p_;
    if (peek() == '-' || peek() == '+') {
      token.negative = peek() == '-';
      ++p_;
    }
    token.digits = p_;
    while (is_digit(peek())) ++p_;
    token.int_digits = p_ - token.digits;
    if (peek() == '.') {
      ++p_;
      token.is_float = true;
      const char* fraction = p_;
      while (is_digit(peek())) ++p_;
      if (token.int_digits == 0 && p_ == fraction) return false;
    } else if (token.int_digits == 0) {
      return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      token.is_float = true;
      if (peek() == '-' || peek() == '+') ++p_;
      const char* exponent = p_;
      while (is_digit(peek())) ++p_;
      if (p_ == exponent) return false;
    }
    return at_token_end();
  }

  // The float token ending at p_ as the host's float() gives it: the correctly rounded fast path
  // where the result is a normal double or an exact zero; overflow, underflow and subnormal
  // results are left to the host's own conversion below, which takes every form.
  bool to_double(const Token& token, double& out) const {
    const char* digits = token.digits;
    if (short_decimal(digits, out)) {
      if (token.negative) out = -out;
      return true;
    }
    double fast = 0.0;
    const auto [fast_end, error] = std::from_chars(digits, p_, fast);
    if (error == std::errc() && fast_end == p_ &&
        (std::isnormal(fast) || (fast == 0.0 && zero_mantissa(digits)))) {
      out = token.negative ? -fast : fast;
      return true;
    }
    char* parsed_end = nullptr;
    const double magnitude = PyOS_string_to_double(digits, &parsed_end, nullptr);
    if (magnitude == -1.0 && PyErr_Occurred()) throw_python_error();
    if (parsed_end != p_) return false;
    out = token.negative ? -magnitude : magnitude;
    return true;
  }

  // Tokens of at most 15 significant digits whose power of ten is within 10^22 either way: the
  // digits and the power are both exact doubles, so one IEEE division or multiplication gives
  // the correctly rounded value, as the host's float() does. The common sample takes this path.
  bool short_decimal(const char* digits, double& out) const {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t mantissa = 0;
    int significant = 0, fraction = 0;
    bool after_point = false;
    const char* d = digits;
    for (; d != p_ && *d != 'e' && *d != 'E'; ++d) {
      if (*d == '.') {
        after_point = true;
        continue;
      }
      if (after_point) ++fraction;
      if (mantissa == 0 && *d == '0') continue;
      if (++significant > 15) return false;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*d - '0');
    }
    if (mantissa == 0) return false;  // zeros and their signs: the general path
    int exponent = 0;
    if (d != p_) {
      ++d;
      const bool negative = *d == '-';
      if (*d == '-' || *d == '+') ++d;
      if (p_ - d > 4) return false;
      for (; d != p_; ++d) exponent = exponent * 10 + (*d - '0');
      if (negative) exponent = -exponent;
    }
    const int power = exponent - fraction;
    if (power < -22 || power > 22) return false;
    const auto value = static_cast<double>(mantissa);
    out = power < 0 ? value / kPowers[-power] : value * kPowers[power];
    return true;
  }

  // Whether the digits before the exponent are all zeros (so a zero result is exact, not
  // underflow).
  bool zero_mantissa(const char* digits) const {
    for (const char* d = digits; d != p_ && *d != 'e' && *d != 'E'; ++d) {
      if (*d != '0' && *d != '.') return false;
    }
    return true;
  }

  // A single-quoted text of printable characters and tabs without backslashes: the quality flags
  // of some historians. Escapes, prefixes and other quotes are left to the host.
  bool text(py::object* out) {
    const char* content = ++p_;
    for (;; ++p_) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '\'') break;
      if (c == '\\' || ((c < ' ' || c > '~') && c != '\t')) return false;
    }
    if (out != nullptr) {
      *out =
          py::reinterpret_steal<py::object>(PyUnicode_DecodeASCII(content, p_ - content, nullptr));
      if (!*out) throw_python_error();
    }
    ++p_;
    return true;
  }

  // Whether the int token ending at p_ is one make_int builds: "00" is the host's zero, "01" its
  // leading-zero syntax error, and very long digit runs may meet its digit limit.
  bool int_known(const char* digits, std::ptrdiff_t count) const {
    if (count > 1 && digits[0] == '0') {
      for (const char* d = digits; d != p_; ++d) {
        if (*d != '0') return false;
      }
      return true;
    }
    return count <= kMaxIntDigits;
  }

  bool make_int(py::object& out, const char* start, const char* digits, std::ptrdiff_t count,
                bool negative) {
    if (!int_known(digits, count)) return false;
    if (count > 1 && digits[0] == '0') {
      out = py::int_(0);
      return true;
    }
    if (count <= kMaxMachineDigits) {
      std::int64_t magnitude = 0;
      for (const char* d = digits; d != p_; ++d) magnitude = magnitude * 10 + (*d - '0');
      out =
          py::reinterpret_steal<py::object>(PyLong_FromLongLong(negative ? -magnitude : magnitude));
    } else if (count <= kMaxIntDigits) {
      const std::string token(start, p_);
      out = py::reinterpret_steal<py::object>(PyLong_FromString(token.c_str(), nullptr, 10));
    } else {
      return false;
    }
    if (!out) throw_python_error();
    return true;
  }

  bool keyword(py::object* out) {
    static constexpr struct {
      std::string_view word;
      int kind;
    } keywords[] = {{"True", 1}, {"False", 0}, {"None", -1}};
    for (const auto& [word, kind] : keywords) {
      if (static_cast<std::size_t>(end_ - p_) < word.size()) continue;
      if (std::string_view(p_, word.size()) != word) continue;
      p_ += word.size();
      if (!at_token_end()) return false;
      if (out != nullptr)
        *out = kind < 0 ? py::object(py::none()) : py::object(py::bool_(kind == 1));
      return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
  SignalPoll poll_;
};

}  // namespace

std::optional<std::string_view> ascii_view(py::handle text) {
  if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return std::nullopt;
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
}

bool read_literal(std::string_view ascii, py::object& out) {
  return ascii.data()[ascii.size()] == '\0' && Reader(ascii).document(out);
}

bool read_row_samples(std::string_view ascii, py::list& samples) {
  if (ascii.data()[ascii.size()] != '\0') return false;
  py::list found;
  if (!Reader(ascii).row_samples(found)) return false;
  const Py_ssize_t end = PyList_GET_SIZE(samples.ptr());
  if (PyList_SetSlice(samples.ptr(), end, end, found.ptr()) < 0) throw_python_error();
  return true;
}

bool read_row_doubles(std::string_view ascii, std::vector<double>& samples) {
  if (ascii.data()[ascii.size()] != '\0') return false;
  const std::size_t before = samples.size();
  if (Reader(ascii).row_doubles(samples)) return true;
  samples.resize(before);
  return false;
}

py::object host_literal(py::handle text) {
  return py::module_::import("ast").attr("literal_eval")(text);
}

py::object parse_literal(py::handle text) {
  if (const auto ascii = ascii_view(text)) {
    py::object value;
    if (read_literal(*ascii, value)) return value;
  }
  return host_literal(text);
}

bool read_row_samples(py::handle text, py::list& samples) {
  const auto ascii = ascii_view(text);
  return ascii && read_row_samples(*ascii, samples);
}

}  // namespace corvane
