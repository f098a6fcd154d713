#pragma once
// The publishing company's details: the one place the notice, the licence's first section,
// the version line under Settings and the release checks take them from. The values are
// settings of the build (see cmake/legal.cmake).
#include <string>
#include <vector>

namespace nim::company {

extern const std::string NAME;           // "Nimbrel B.V.", plus " i.o." while in formation
extern const std::string ADDRESS;        // postal address, one line
extern const std::string PRIVACY_EMAIL;
extern const std::string SUPPORT_EMAIL;
extern const bool IN_FORMATION;
extern const std::string KVK_NUMBER;     // Dutch trade register number; empty until registered
extern const std::string COPYRIGHT_YEAR;

// "in_formation", "registered" or "no_kvk".
std::string state();
// "Chamber of Commerce (KvK) " and the number while registered, else "".
std::string kvk_text();
// "© <year> <name>": the company line under Settings.
std::string copyright_line();
// The licence's section 1, one line: who gives the licence, with the address and, when
// registered, the trade-register text.
std::string licence_who_we_are();

// The release check of these details: a problem text per fault found.
std::vector<std::string> release_problems();
std::vector<std::string> release_problems(bool in_formation, const std::string& kvk_number);

}  // namespace nim::company
