#pragma once
// The hidden starter mappings: the hand-picked rows of the command tables, then the
// shipped starter rows, keyed as the typed lookups key heard text; and the shipped
// rejected pairs. NIM_LAB_STARTERS "0" leaves out the shipped rows and the rejected pairs;
// it is read at every call, and each of the two builds is made once and kept.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace nim {

// kind -> heard key -> target text
using StarterTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
// (kind, heard key, target key)
using RejectedSet = std::set<std::tuple<std::string, std::string, std::string>, std::less<>>;

bool lab_starters_on();
const StarterTable& starter_table();
const RejectedSet& rejected_pairs();
bool shipped_rejected(std::string_view kind, std::string_view heard_key, std::string_view target_text);

}  // namespace nim
