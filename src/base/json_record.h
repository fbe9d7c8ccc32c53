// Records: plain structs whose JSON members are declared once, in a static json_fields()
// that lists each field with its key, and drives both decoding and encoding.
//
//   struct CardParticipant {
//     std::string user_id;
//     std::string agent_id;
//     std::string role;
//     std::optional<double> budget;
//
//     static constexpr auto json_fields() {
//       using base::json::field;
//       return base::json::fields(field(&CardParticipant::user_id, "user_id"),
//                                 field(&CardParticipant::agent_id, "agent_id"),
//                                 field(&CardParticipant::role, "role"),
//                                 field(&CardParticipant::budget, "budget",
//                                 base::json::omitempty));
//     }
//   };
//
// Decoding matches each member of the object, in document order, to the field with exactly
// that key, or else to the first field whose key equals it without regard to ASCII case;
// the last member that matches a field wins, other members are ignored. Encoding writes the
// fields in declaration order; an omitempty field is left out when it holds false, 0, "",
// an empty list or map, or nullopt.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/json_codec.h"

namespace harbinet::base::json {

struct OmitEmpty {
  explicit OmitEmpty() = default;
};
// Leave the field out of the output when it holds its empty value.
inline constexpr OmitEmpty omitempty{};

template <class R, class M>
struct Field {
  using Member = M;
  M R::*member;
  std::string_view name;
  bool omitEmpty = false;
};

template <class R, class M>
constexpr Field<R, M> field(M R::*member, std::string_view name) {
  return {member, name, false};
}
template <class R, class M>
constexpr Field<R, M> field(M R::*member, std::string_view name, OmitEmpty) {
  return {member, name, true};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return {f...};
}

template <class T>
concept Record = requires {
  T::json_fields();
};

namespace detail {

inline constexpr size_t kNoField = static_cast<size_t>(-1);

// The index of the field a member key goes to, or kNoField.
size_t matchField(std::span<const std::string_view> names, std::string_view key);

template <size_t N>
constexpr bool distinctNames(const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <class T>
struct RecordInfo {
  static constexpr auto kFields = T::json_fields();
  static constexpr size_t kCount = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;

  template <size_t I>
  using MemberOf = typename std::tuple_element_t<I, std::remove_const_t<decltype(kFields)>>::Member;

  template <size_t I>
  static bool decodeField(Reader& r, T& v) {
    return Codec<MemberOf<I>>::decode(r, v.*(std::get<I>(kFields).member));
  }

  static constexpr auto kNames = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{std::get<I>(kFields).name...};
  }
  (std::make_index_sequence<kCount>{});

  using Decoder = bool (*)(Reader&, T&);
  static constexpr auto kDecoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Decoder, kCount>{&decodeField<I>...};
  }
  (std::make_index_sequence<kCount>{});

  static_assert(distinctNames(kNames), "two fields of a record share a JSON key");
};

}  // namespace detail

template <Record T>
struct Codec<T> {
  static constexpr std::string_view kName = "object";
  using Info = detail::RecordInfo<T>;

  static bool decode(Reader& r, T& v) {
    return detail::decodeKind(r, Kind::kObject, kName, [&] {
      return r.readObject([&](std::string_view key) {
        const size_t i = detail::matchField(Info::kNames, key);
        if (i == detail::kNoField) return r.skipValue();
        if (Info::kDecoders[i](r, v)) return true;
        r.prependField(Info::kNames[i]);
        return false;
      });
    });
  }

  static void encode(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (encodeField(out, v, f, first), ...); }, Info::kFields);
    out += '}';
  }

  // As in Go, a record is never empty; an optional record is, when absent.
  static bool empty(const T&) { return false; }

 private:
  template <class F>
  static void encodeField(std::string& out, const T& v, const F& f, bool& first) {
    using M = typename F::Member;
    const M& m = v.*(f.member);
    if (f.omitEmpty && Codec<M>::empty(m)) return;
    if (!first) out += ',';
    first = false;
    write_string(out, f.name);
    out += ':';
    Codec<M>::encode(out, m);
  }
};

}  // namespace harbinet::base::json
