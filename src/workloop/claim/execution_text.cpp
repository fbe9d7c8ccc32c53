// The stage's description in an execution record.
#include "workloop/claim/execution_text.h"

#include <cctype>
#include <ranges>
#include <vector>

#include "base/text.h"

namespace harbinet::workloop {

// Turns a stage's settings into a short phrase such as "Reviewing card". executionLogDescription
// tries its sources in order and passes over blank ones; only the execution action goes through
// gerundOf, while a log verb or role is used as written apart from its first letter. The spelling
// helpers judge single bytes, so they suit plain English words.
bool isVowel(char c) {
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
      return true;
    default:
      return false;
  }
}

std::string upperFirst(std::string_view text) {
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// A final "e" after a consonant is dropped ("merge", "merging"), but "see" keeps it. Words of
// three or four letters ending consonant, vowel, consonant double the last letter: "plan" gives
// "planning", while "read" and "test" do not.
std::string gerundOf(std::string_view verb) {
  if (verb.empty() || verb.ends_with("ing")) return std::string(verb);
  const size_t n = verb.size();
  const char last = verb[n - 1];
  if (n > 2 && last == 'e' && !isVowel(verb[n - 2])) {
    return std::string(verb.substr(0, n - 1)) + "ing";
  }
  const bool consonant = std::isalpha(static_cast<unsigned char>(last)) && !isVowel(last);
  if ((n == 3 || n == 4) && consonant && last != 'w' && last != 'x' && last != 'y' &&
      isVowel(verb[n - 2]) && !isVowel(verb[n - 3])) {
    return std::string(verb) + last + "ing";
  }
  return std::string(verb) + "ing";
}

std::string executionLogDescription(const keldra::StageConfig& stage) {
  if (std::string_view verb = base::trim_space(stage.claim.log_verb); !verb.empty()) {
    return upperFirst(verb) + " card";
  }
  if (std::string_view action = base::trim_space(stage.claim.execution_action); !action.empty()) {
    std::string text(action);
    // An action that is only "_card" becomes empty, yields no words and falls through to the role.
    if (text.size() > 4 && text.ends_with("_card")) text.resize(text.size() - 5);
    std::ranges::replace(text, '_', ' ');
    std::vector<std::string> words;
    for (const auto part : std::views::split(text, ' ')) {
      if (!std::ranges::empty(part)) words.emplace_back(part.begin(), part.end());
    }
    if (!words.empty()) {
      // Only the last word changes: "deep_review_card" becomes "Deep reviewing card".
      words.back() = gerundOf(words.back());
      std::string joined;
      for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
      return upperFirst(joined) + " card";
    }
  }
  if (std::string_view role = base::trim_space(stage.role); !role.empty()) {
    return upperFirst(role) + " card";
  }
  return "Processing card";
}

}  // namespace harbinet::workloop
