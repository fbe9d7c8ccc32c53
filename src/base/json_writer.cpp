// JSON output pieces with Go's escapes and number texts.
#include "base/json_writer.h"

#include <array>
#include <cmath>
#include <vector>

#include "base/json_reader.h"
#include "base/json_utf8.h"

namespace harbinet::base::json {
namespace {

// Appends JSON text to a string the caller owns, following Go's escapes and number formats.
// Strings, doubles and whole values share one output buffer, so pieces can be written one after
// another, with separators added by whoever writes the container. A value tree is walked with an
// explicit stack that hands each scalar to the string or number writers. Text that is already JSON
// takes another path: it is checked with a Reader and then compacted, or, if already compact,
// spread over indented lines.
constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go out as they stand; DEL is among them, as in Go.
constexpr std::array<bool, 128> kSafe = [] {
  // Control bytes stay false from the zero initialisation. The table covers ASCII only, so callers
  // must test for b < 0x80 before indexing it.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void writeEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
  }
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
bool isLineSeparator(std::string_view s, size_t i) {
  return s.size() - i >= 3 && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

}  // namespace

// Bytes from start up to i are clean but not yet copied. Each replacement first flushes that run,
// then moves start past the replaced bytes; the append after the loop flushes the tail.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      writeEscapedByte(out, b);
      start = ++i;
      continue;
    }
    size_t n = detail::runeLength(s, i);
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (isLineSeparator(s, i)) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      start = i += 3;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void write_double(std::string& out, double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest digits come from the exponent form; Go's plain form is those digits
  // padded with zeros, not the exact decimal expansion of the double.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // -d.ddde+XX
  const double a = std::fabs(v);
  // Zero is excluded because it would pass the a < 1e-6 test and come out in exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = sci.size();
    // The exponent has at least two digits, so n - 4 stays in range. With three digits, as in
    // 1e-100, the 'e' sits further left and the text is kept whole; 1e+21 is kept too.
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {  // e-07 -> e-7
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // A single digit has no point, as in 5e+00, where e is 1 and there is nothing more to collect.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view expText = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (expText[0] == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (exp < 0) {
    out += "0.";
    // 1.25e-03 has digits 125 and exp -3, so two zeros follow the point: 0.00125.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // Digits before the decimal point: 1.5e+02 has digits 15 and whole 3, giving 150, while
  // 1.2345e+02 is split after three digits into 123.45.
  const size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits, 0, whole);
  out += '.';
  out.append(digits, whole);
}

namespace {

// One array or object being written, with the position of its next member.
struct Open {
  // Borrowed from the tree being written, which must stay alive and unchanged until the walk ends.
  // Arrays advance index and objects advance member; the other one is not read.
  const nlohmann::json* value;
  size_t index = 0;
  nlohmann::json::object_t::const_iterator member;
};

// Writes a scalar whole, or the opening of a container (pushed on `open`).
void writeOrOpen(std::string& out, const nlohmann::json& v, std::vector<Open>& open) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::binary:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      write_int(out, v.get<int64_t>());
      return;
    case Type::number_unsigned:
      write_int(out, v.get<uint64_t>());
      return;
    case Type::number_float:
      write_double(out, v.get<double>());
      return;
    case Type::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Type::array:
      out += '[';
      open.push_back({&v, 0, {}});
      return;
    case Type::object:
      out += '{';
      open.push_back({&v, 0, v.get_ref<const nlohmann::json::object_t&>().begin()});
      return;
  }
}

}  // namespace

// Iterative, so that a value as deep as the reader allows cannot exhaust the call stack.
// nlohmann's default object is a std::map, so members already come in key order.
void write_value(std::string& out, const nlohmann::json& v) {
  std::vector<Open> open;
  writeOrOpen(out, v, open);
  // The innermost open container is last. Each round either closes it or writes one more of its
  // items, and an item that is itself a container becomes the new top.
  while (!open.empty()) {
    Open& top = open.back();
    if (top.value->is_array()) {
      const auto& items = top.value->get_ref<const nlohmann::json::array_t&>();
      if (top.index == items.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (top.index > 0) out += ',';
      writeOrOpen(out, items[top.index++], open);  // may move `top`; it is not used after
      continue;
    }
    const auto& members = top.value->get_ref<const nlohmann::json::object_t&>();
    if (top.member == members.end()) {
      out += '}';
      open.pop_back();
      continue;
    }
    if (top.member != members.begin()) out += ',';
    // The iterator moves on before the item is opened, since the push may relocate the stack. key
    // and item refer into the map, not the stack, so they remain valid.
    const auto& [key, item] = *top.member++;
    write_string(out, key);
    out += ':';
    writeOrOpen(out, item, open);
  }
}

// Validation comes first because the copying loop relies on it: a backslash in a string is then
// sure to have a byte after it. Text that fails is replaced whole by null, so no partial output is
// left behind.
void write_raw(std::string& out, std::string_view raw) {
  Reader check(raw);
  if (raw.empty() || !check.skipValue() || !check.finish()) {
    out += "null";
    return;
  }
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      // White space is dropped only between tokens; inside a string it is content.
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      inString = c == '"';
      out += c;
    } else if (c == '\\') {
      out += c;
      out += raw[++i];  // the escaped character cannot end the string
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (isLineSeparator(raw, i)) {
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(raw[i + 2]) & 0xF];
      i += 2;
    } else {
      out += c;
    }
  }
}

// Expects text without white space between tokens, since any present would be copied through
// beside the added breaks. Brackets, commas and colons inside strings are left alone.
std::string indent(std::string_view compact, std::string_view unit) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    for (size_t d = 0; d < depth; ++d) out += unit;
  };
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      // The input is not validated here, so a backslash may be the last byte.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        const char close = c == '{' ? '}' : ']';
        // Empty containers stay on one line as {} or [], and depth is left unchanged because the
        // closing bracket is consumed here.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          ++i;
          break;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Depth drops before the line break so that the closing bracket lines up with the line
        // that opened it. The guard keeps an unmatched bracket from wrapping the unsigned count.
        if (depth > 0) --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace harbinet::base::json
