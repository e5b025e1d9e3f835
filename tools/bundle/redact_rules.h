// The built-in redaction rules: for each, its name, its pattern and the
// words that let the prefilter skip it on a line that cannot match.
#pragma once

#include <array>
#include <span>

namespace tech_bundle {

inline constexpr int kAllGroups = 1;   // every capture group that took part is a secret
inline constexpr int kInAaaBlock = 2;  // only inside a "tacacs server"/"radius server" block

// A rule's words let the prefilter skip the rule on a line that cannot
// match it; each is a literal that every match of the pattern holds.
struct DefaultRule {
    const char *name;
    const char *pattern;
    std::array<const char *, 16> keywords;  // lower case; one must be on the line
    int flags;
    std::array<const char *, 4> also = {};  // lower case; one must be on the line too
    const char *needs = "";                 // bytes that must all be on the line
};

// Every built-in rule, in the order they are added.
std::span<const DefaultRule> default_rules();

}  // namespace tech_bundle
