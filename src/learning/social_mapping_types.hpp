#pragma once
// The records that name one learned mapping as it moves between the worker, the review
// overlay, the repeat tracker and the lists.
#include <optional>
#include <string>

namespace nim {

// One learned mapping that changed one sent line.
struct correction_use {
    std::string kind;
    std::string source_key;
    std::string target_key;
    std::string source_text;
    std::string target_text;
    std::optional<double> used_at;  // wall-clock seconds
    bool one_shot = false;          // a name one-shot still inside its retry timer
    bool operator==(const correction_use&) const = default;
};

// One mapping a penalty switched off just now; the voice service shows it as a toast.
struct unlearned_mapping {
    std::string kind;
    std::string source;
    std::string target;
    bool operator==(const unlearned_mapping&) const = default;
};

// One line of a Mappings or Vocabulary list.
struct mapping_row {
    std::string kind;
    std::string source_key;
    std::string target_key;
    std::string source;
    std::string target;
    std::optional<std::string> flag;
    std::optional<double> used_at;
    double first_seen = 0.0;
    std::string list;
    std::string id;
    bool operator==(const mapping_row&) const = default;
};

}  // namespace nim
