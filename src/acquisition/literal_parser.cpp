// Reads the literal text of historian answers into host objects, as ast.literal_eval would.
#include "acquisition/literal_parser.hpp"

#include <cstdint>
#include <string>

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
class Reader {
 public:
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

  // The whole text: leading blanks and tabs (the host strips those), one value, then blanks and
  // tabs and finally line feeds only (anything else after a line feed is indentation to the host).
  bool document(py::object& out) {
    skip_leading();
    return value(out, 0) && at_document_end();
  }

  // The whole text as a list or tuple of rows, each a list or tuple of at least two items: the
  // second item of every row goes to `samples`. The rows themselves are never built, which also
  // spares the host's cycle collector one container per row. False for any other shape.
  bool row_samples(py::list& samples) {
    skip_leading();
    const char open = peek();
    if (open != '[' && open != '(') return false;
    ++p_;
    Shape rows;
    if (!items(closer(open), 1, rows, [&](Py_ssize_t) { return row_sample(samples); })) {
      return false;
    }
    // "(row)" is the row itself, not a tuple of one row.
    return !rows.parenthesised_single(open) && at_document_end();
  }

 private:
  // What an item list looked like, to tell a tuple from a parenthesised value.
  struct Shape {
    Py_ssize_t count = 0;
    bool comma_after_last = false;
    bool parenthesised_single(char open) const {
      return open == '(' && count == 1 && !comma_after_last;
    }
  };

  static char closer(char open) { return open == '[' ? ']' : ')'; }

  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  void skip_leading() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }

  bool at_document_end() {
    while (peek() == ' ' || peek() == '\t') ++p_;
    while (peek() == '\n') ++p_;
    return p_ == end_;
  }

  // Inside brackets the host ignores line structure; blanks, tabs and line feeds are accepted.
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n') ++p_;
  }

  // A number, keyword or closing bracket must be followed by one of these, or the end.
  bool at_token_end() const {
    if (p_ == end_) return true;
    switch (*p_) {
      case ' ': case '\t': case '\n': case ',': case ']': case ')':
        return true;
      default:
        return false;
    }
  }

  bool value(py::object& out, int depth) {
    const char c = peek();
    if (c == '[' || c == '(') {
      ++p_;
      return sequence(out, c, depth + 1);
    }
    if (is_digit(c) || c == '.' || c == '-' || c == '+') return number(out);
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
  bool sequence(py::object& out, char open, int depth) {
    py::list elements;
    Shape shape;
    auto element = [&](Py_ssize_t) {
      py::object item;
      if (!value(item, depth)) return false;
      elements.append(item);
      return true;
    };
    if (!items(closer(open), depth, shape, element)) return false;
    if (open == '[') {
      out = std::move(elements);
    } else if (shape.parenthesised_single(open)) {
      out = elements[0];
    } else {
      out = py::reinterpret_steal<py::object>(PyList_AsTuple(elements.ptr()));
      if (!out) throw_python_error();
    }
    return true;
  }

  // One row of row_samples: its items are read (so the whole text is checked) but only the
  // second is kept.
  bool row_sample(py::list& samples) {
    const char open = peek();
    if (open != '[' && open != '(') return false;
    ++p_;
    py::object second;
    Shape shape;
    auto element = [&](Py_ssize_t index) {
      py::object item;
      if (!value(item, 2)) return false;
      if (index == 1) second = std::move(item);
      return true;
    };
    if (!items(closer(open), 2, shape, element)) return false;
    if (shape.count < 2 || shape.parenthesised_single(open)) return false;
    samples.append(second);
    return true;
  }

  // A decimal literal with at most one sign glued to it. Floats go through the host's own
  // string-to-double conversion of the exact token, so they round as the host's literals do.
  bool number(py::object& out) {
    const char* start = p_;
    bool negative = false;
    if (peek() == '-' || peek() == '+') {
      negative = peek() == '-';
      ++p_;
    }
    const char* digits = p_;
    while (is_digit(peek())) ++p_;
    const std::ptrdiff_t int_digits = p_ - digits;
    bool is_float = false;
    if (peek() == '.') {
      ++p_;
      is_float = true;
      const char* fraction = p_;
      while (is_digit(peek())) ++p_;
      if (int_digits == 0 && p_ == fraction) return false;
    } else if (int_digits == 0) {
      return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      is_float = true;
      if (peek() == '-' || peek() == '+') ++p_;
      const char* exponent = p_;
      while (is_digit(peek())) ++p_;
      if (p_ == exponent) return false;
    }
    if (!at_token_end()) return false;
    if (is_float) return make_float(out, digits, negative);
    return make_int(out, start, digits, int_digits, negative);
  }

  bool make_float(py::object& out, const char* digits, bool negative) {
    char* parsed_end = nullptr;
    const double magnitude = PyOS_string_to_double(digits, &parsed_end, nullptr);
    if (magnitude == -1.0 && PyErr_Occurred()) throw_python_error();
    if (parsed_end != p_) return false;
    out = py::float_(negative ? -magnitude : magnitude);
    return true;
  }

  bool make_int(py::object& out, const char* start, const char* digits, std::ptrdiff_t count,
                bool negative) {
    if (count > 1 && digits[0] == '0') {
      // "00" is the host's zero; "01" is its leading-zero syntax error.
      for (const char* d = digits; d != p_; ++d) {
        if (*d != '0') return false;
      }
      out = py::int_(0);
      return true;
    }
    if (count <= kMaxMachineDigits) {
      std::int64_t magnitude = 0;
      for (const char* d = digits; d != p_; ++d) magnitude = magnitude * 10 + (*d - '0');
      out = py::reinterpret_steal<py::object>(
          PyLong_FromLongLong(negative ? -magnitude : magnitude));
    } else if (count <= kMaxIntDigits) {
      const std::string token(start, p_);
      out = py::reinterpret_steal<py::object>(PyLong_FromString(token.c_str(), nullptr, 10));
    } else {
      return false;
    }
    if (!out) throw_python_error();
    return true;
  }

  bool keyword(py::object& out) {
    static constexpr struct {
      std::string_view word;
      int kind;
    } keywords[] = {{"True", 1}, {"False", 0}, {"None", -1}};
    for (const auto& [word, kind] : keywords) {
      if (static_cast<std::size_t>(end_ - p_) < word.size()) continue;
      if (std::string_view(p_, word.size()) != word) continue;
      p_ += word.size();
      if (!at_token_end()) return false;
      out = kind < 0 ? py::object(py::none()) : py::object(py::bool_(kind == 1));
      return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

namespace {

// The text as the reader takes it: a plain str of ASCII characters only.
bool readable(py::handle text) {
  return PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr());
}

Reader reader_of(py::handle text) {
  const char* begin = static_cast<const char*>(PyUnicode_DATA(text.ptr()));
  return Reader(begin, begin + PyUnicode_GET_LENGTH(text.ptr()));
}

}  // namespace

py::object parse_literal(py::handle text) {
  if (readable(text)) {
    py::object value;
    if (reader_of(text).document(value)) return value;
  }
  return py::module_::import("ast").attr("literal_eval")(text);
}

bool read_row_samples(py::handle text, py::list& samples) {
  if (!readable(text)) return false;
  py::list found;
  if (!reader_of(text).row_samples(found)) return false;
  const Py_ssize_t end = PyList_GET_SIZE(samples.ptr());
  if (PyList_SetSlice(samples.ptr(), end, end, found.ptr()) < 0) throw_python_error();
  return true;
}

}  // namespace corvane
