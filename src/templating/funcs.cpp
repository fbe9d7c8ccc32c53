// Comparisons, indexing, slicing, lengths and escapers for templates.
#include "templating/funcs.h"

#include <cstdio>
#include <vector>

#include "base/utf8.h"
#include "templating/format.h"

namespace harbinet::templating::detail {
namespace {

// Works on values that are already evaluated and keeps no state between calls; a failure comes
// back as a message in std::expected rather than as an exception. compare reduces six operators to
// two primitives, eq and lt, and both sort their operands into a few comparable groups through
// basicKind. index and slice share indexArg for checking bounds, each adding its own stricter test
// afterwards. For escaping, escaperInput first turns the operands into one text, which htmlEscape
// or jsEscape then rewrites in a single pass.
const std::string kBadComparisonType = "invalid type for comparison";
const std::string kBadComparison = "incompatible types for comparison";

// The kinds that compare by value; everything else (nil, lists, maps, records) is "other".
enum class Basic { kOther, kBool, kInt, kFloat, kString };

// Both sides of a comparison pass through here first, so two values are comparable by value only
// when they land in the same group. Int and float are separate groups: 1 and 1.0 do not match.
Basic basicKind(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return Basic::kBool;
    case Kind::kInt:
      return Basic::kInt;
    case Kind::kFloat:
      return Basic::kFloat;
    case Kind::kString:
      return Basic::kString;
    default:
      return Basic::kOther;
  }
}

// Declared ahead because equalOther and deepEqual call each other: a record's fields may
// themselves be records.
std::expected<bool, std::string> deepEqual(const Value& a, const Value& b);

// Equality of two values of the "other" kinds: nil equals only nil; records of one type
// compare field by field; lists and maps cannot be compared.
std::expected<bool, std::string> equalOther(const Value& a, const Value& b) {
  // Must come first: past this point neither side is nil, so the kind and record accessors below
  // have something to work on.
  if (a.isNil() || b.isNil()) return a.isNil() == b.isNil();
  if (a.kind() != Kind::kRecord || b.kind() != Kind::kRecord) {
    // The message names the side that is not a record; when neither is one, it names the first.
    const Value& bad = a.kind() == Kind::kRecord ? b : a;
    return std::unexpected("non-comparable type " + bad.typeName());
  }
  // Types are matched by address, so two record types with identical fields still count as
  // different, and the answer is false rather than an error.
  if (&a.recordType() != &b.recordType()) return false;
  const auto& va = a.recordValues();
  const auto& vb = b.recordValues();
  // Both sides share a type here, and the loop relies on that for vb having as many values as va.
  for (size_t i = 0; i < va.size(); ++i) {
    auto r = deepEqual(va[i], vb[i]);
    // The first difference or failure decides. If field 0 differs and field 1 holds lists, the
    // result is plain false and the lists are never reported as non-comparable.
    if (!r || !*r) return r;
  }
  return true;
}

// Equality of two record fields: values of different kinds are simply unequal.
std::expected<bool, std::string> deepEqual(const Value& a, const Value& b) {
  const Basic ka = basicKind(a);
  const Basic kb = basicKind(b);
  if (ka != kb) return false;
  switch (ka) {
    case Basic::kBool:
      return a.asBool() == b.asBool();
    case Basic::kInt:
      return a.asInt() == b.asInt();
    case Basic::kFloat:
      return a.asFloat() == b.asFloat();
    case Basic::kString:
      return a.asString() == b.asString();
    case Basic::kOther:
      break;
  }
  // Both values are in the kOther group here, so this handles nil, nested records and the kinds
  // that cannot be compared.
  return equalOther(a, b);
}

// True when the first operand equals at least one of the others. Operands are tried in order and
// the first match ends the search, so 1 against (1, "x") is true, while 1 against ("x", 1) fails
// on the kind mismatch before reaching the match.
std::expected<bool, std::string> eq(const Value& a, std::span<const Value> others) {
  if (others.empty()) return std::unexpected("missing argument for comparison");
  const Basic k1 = basicKind(a);
  for (const Value& b : others) {
    const Basic k2 = basicKind(b);
    bool truth = false;
    if (k1 != k2) {
      // A value compared with nil is unequal; two values of different kinds are a fault.
      if (!a.isNil() && !b.isNil()) return std::unexpected(kBadComparison);
    } else {
      auto r = deepEqual(a, b);
      if (!r) return r;
      truth = *r;
    }
    if (truth) return true;
  }
  return false;
}

// Orders ints, floats and strings only; strings compare byte by byte. Unlike eq, nil is an error
// here, because it falls in kOther. Two bools pass both checks and are then turned away by the
// default branch.
std::expected<bool, std::string> lt(const Value& a, const Value& b) {
  const Basic k1 = basicKind(a);
  const Basic k2 = basicKind(b);
  if (k1 == Basic::kOther || k2 == Basic::kOther) return std::unexpected(kBadComparisonType);
  if (k1 != k2) return std::unexpected(kBadComparison);
  switch (k1) {
    case Basic::kInt:
      return a.asInt() < b.asInt();
    case Basic::kFloat:
      return a.asFloat() < b.asFloat();
    case Basic::kString:
      return a.asString() < b.asString();
    default:
      return std::unexpected(kBadComparisonType);
  }
}

std::expected<bool, std::string> le(const Value& a, const Value& b) {
  auto less = lt(a, b);
  // Returns early on an error as well as on true. Once lt has succeeded, both sides are of one
  // ordered kind, so the eq below cannot fail.
  if (!less || *less) return less;
  return eq(a, std::span<const Value>(&b, 1));
}

// An index into something of length `cap`; `cap` itself is allowed (for slice bounds).
std::expected<size_t, std::string> indexArg(const Value& index, size_t cap) {
  if (index.isNil()) return std::unexpected("cannot index slice/array with nil");
  if (index.kind() != Kind::kInt) {
    return std::unexpected("cannot index slice/array with type " + index.typeName());
  }
  const int64_t x = index.asInt();
  // The sign is tested before the cast, since a negative number would turn into a huge unsigned
  // one. With cap 3, the values 0 to 3 pass and 4 fails.
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    return std::unexpected("index out of range: " + std::to_string(x));
  }
  return static_cast<size_t>(x);
}

}  // namespace

// Operand counts are not checked here: args must hold at least one value for eq and two for the
// others. Ne, gt and ge negate eq, le and lt, and only on success, so an error passes through
// unchanged.
FuncResult compare(Builtin op, std::span<const Value> args) {
  std::expected<bool, std::string> r;
  switch (op) {
    case Builtin::kEq:
      r = eq(args[0], args.subspan(1));
      break;
    case Builtin::kNe:
      r = eq(args[0], args.subspan(1, 1));
      if (r) r = !*r;
      break;
    case Builtin::kLt:
      r = lt(args[0], args[1]);
      break;
    case Builtin::kLe:
      r = le(args[0], args[1]);
      break;
    case Builtin::kGt:
      r = le(args[0], args[1]);
      if (r) r = !*r;
      break;
    case Builtin::kGe:
      r = lt(args[0], args[1]);
      if (r) r = !*r;
      break;
    default:
      return std::unexpected("not a comparison");
  }
  if (!r) return std::unexpected(r.error());
  return Value(*r);
}

// Applies the indexes from left to right, each to the result of the one before: with indexes 1 and
// 2 the result is item[1][2]. With no index the item itself is returned.
FuncResult index(std::span<const Value> args) {
  Value item = args[0];
  if (item.isNil()) return std::unexpected("index of untyped nil");
  for (const Value& idx : args.subspan(1)) {
    if (item.isNil()) return std::unexpected("index of nil pointer");
    switch (item.kind()) {
      case Kind::kList: {
        const auto& list = item.asList();
        auto x = indexArg(idx, list.size());
        if (!x) return std::unexpected(x.error());
        // indexArg lets the length itself through for the sake of slice, but no element lives
        // there.
        if (*x == list.size()) return std::unexpected("index out of range: " + std::to_string(*x));
        // Copied out before the assignment, because replacing item may release the list that the
        // element belongs to.
        Value next = list[*x];
        item = std::move(next);
        break;
      }
      case Kind::kString: {
        const auto& s = item.asString();
        auto x = indexArg(idx, s.size());
        if (!x) return std::unexpected(x.error());
        if (*x == s.size()) return std::unexpected("index out of range: " + std::to_string(*x));
        // Strings are indexed by byte, not by character. Going through unsigned char keeps the
        // result in 0 to 255; byte 0xE9 gives 233 rather than a negative number.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(s[*x])));
        break;
      }
      case Kind::kMap: {
        if (idx.isNil()) return std::unexpected("value is nil; should be of type string");
        if (idx.kind() != Kind::kString) {
          return std::unexpected("value has type " + idx.typeName() + "; should be string");
        }
        const Value* e = item.entry(idx.asString());
        // A missing key is not an error; it yields the map's zero value.
        Value next = e ? *e : item.mapZero();
        item = std::move(next);
        break;
      }
      default:
        return std::unexpected("can't index item of type " + item.typeName());
    }
  }
  return item;
}

FuncResult slice(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.isNil()) return std::unexpected("slice of untyped nil");
  const auto indexes = args.subspan(1);
  if (indexes.size() > 3) {
    return std::unexpected("too many slice indexes: " + std::to_string(indexes.size()));
  }
  size_t len = 0;
  if (item.kind() == Kind::kString) {
    if (indexes.size() == 3) return std::unexpected("cannot 3-index slice a string");
    len = item.asString().size();
  } else if (item.kind() == Kind::kList) {
    len = item.asList().size();
  } else {
    return std::unexpected("can't slice item of type " + item.typeName());
  }
  // Omitted bounds keep these defaults: for length 5 and the single index 2, idx is {2, 5, 5} and
  // the result is elements 2 to 4.
  size_t idx[3] = {0, len, len};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto x = indexArg(indexes[i], len);
    if (!x) return std::unexpected(x.error());
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) {
    return std::unexpected("invalid slice index: " + std::to_string(idx[0]) + " > " +
                           std::to_string(idx[1]));
  }
  // The third index is only validated. It does not affect the result, which is a new list of the
  // elements between the first two bounds.
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return std::unexpected("invalid slice index: " + std::to_string(idx[1]) + " > " +
                           std::to_string(idx[2]));
  }
  if (item.kind() == Kind::kString) return Value(item.asString().substr(idx[0], idx[1] - idx[0]));
  const auto& list = item.asList();
  return Value::List(List(list.begin() + static_cast<std::ptrdiff_t>(idx[0]),
                          list.begin() + static_cast<std::ptrdiff_t>(idx[1])));
}

FuncResult length(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      // Counts bytes, so a character outside ASCII adds more than one.
      return Value(static_cast<int64_t>(v.asString().size()));
    case Kind::kList:
      return Value(static_cast<int64_t>(v.asList().size()));
    case Kind::kMap:
      return Value(static_cast<int64_t>(v.mapEntries().size()));
    case Kind::kInvalid:
    case Kind::kNil:
      return std::unexpected("len of nil pointer");
    default:
      return std::unexpected("len of type " + v.typeName());
  }
}

// A lone string is returned whole, whatever the limit; the limit applies only to text built by
// sprint.
std::string escaperInput(std::span<const Value> args, size_t limit) {
  if (args.size() == 1 && args[0].kind() == Kind::kString) return args[0].asString();
  std::vector<Value> shown(args.begin(), args.end());
  for (Value& v : shown) {
    // Only the operands themselves are replaced, not nils nested inside lists or maps. The
    // replacement is a text, so sprint puts no space between it and its neighbour.
    if (v.isNil()) v = Value("<no value>");
  }
  return sprint(shown, limit);
}

// Each input byte is looked at once and the output is never rescanned, so the '&' of an inserted
// entity is not escaped again. Bytes beyond ASCII are copied as they are.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // A NUL becomes U+FFFD, written here as its three UTF-8 bytes.
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto d = base::decode_rune(s.substr(i));
    // Printable characters keep their original bytes. Both branches then move on by the decoded
    // width, so multi-byte characters are never split.
    if (base::is_print(d.rune)) {
      out.append(s.substr(i, d.width));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
      out += buf;
    }
    i += d.width;
  }
  return out;
}

}  // namespace harbinet::templating::detail
