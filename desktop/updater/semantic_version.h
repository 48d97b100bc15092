#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drive {

// A version in Semantic Versioning 2.0.0 form: "1.2.3", "1.2.3-beta.1", "1.2.3+build.7".
struct SemanticVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers after "-"
    std::vector<std::string> build;       // dot-separated identifiers after "+"
};

// Strict: three numeric parts without leading zeros that fit 64 bits, identifiers of
// [0-9A-Za-z-] that are never empty, numeric pre-release identifiers without leading zeros, no
// "v" in front and no white space anywhere. Anything else gives no value.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The order offers are judged by. Numbers first, then pre-release by the precedence rules of
// Semantic Versioning. Unlike that precedence, build metadata counts, so a rebuild of the same
// version can be offered: none is less than some; numeric identifiers compare by value with
// leading zeros ignored and, when equal, the one written with more digits is greater; numeric
// is less than alphanumeric; alphanumeric ones compare byte-wise; a longer list whose shared
// identifiers are equal is greater.
std::strong_ordering compare_versions(SemanticVersion const& left, SemanticVersion const& right);

}
