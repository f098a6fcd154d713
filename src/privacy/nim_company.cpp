#include "nim_company.hpp"

#include <algorithm>
#include <cctype>

// Settings of the build; a release build passes its own.
#ifndef NIM_COMPANY_ADDRESS
#define NIM_COMPANY_ADDRESS "Amsterdam, the Netherlands"
#endif
#ifndef NIM_COMPANY_PRIVACY_EMAIL
#define NIM_COMPANY_PRIVACY_EMAIL "privacy@nimbrel.example"
#endif
#ifndef NIM_COMPANY_SUPPORT_EMAIL
#define NIM_COMPANY_SUPPORT_EMAIL "support@nimbrel.example"
#endif
#ifndef NIM_COMPANY_IN_FORMATION
#define NIM_COMPANY_IN_FORMATION 0
#endif
#ifndef NIM_COMPANY_KVK_NUMBER
#define NIM_COMPANY_KVK_NUMBER ""
#endif
#ifndef NIM_COMPANY_NAME
#define NIM_COMPANY_NAME "Nimbrel B.V."
#endif
#ifndef NIM_COPYRIGHT_YEAR
#define NIM_COPYRIGHT_YEAR "2026"
#endif

namespace nim::company {
namespace {

std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

}  // namespace

const bool IN_FORMATION = NIM_COMPANY_IN_FORMATION != 0;
const std::string NAME = std::string(NIM_COMPANY_NAME) + (IN_FORMATION ? " i.o." : "");
const std::string ADDRESS = NIM_COMPANY_ADDRESS;
const std::string PRIVACY_EMAIL = NIM_COMPANY_PRIVACY_EMAIL;
const std::string SUPPORT_EMAIL = NIM_COMPANY_SUPPORT_EMAIL;
const std::string KVK_NUMBER = NIM_COMPANY_KVK_NUMBER;
const std::string COPYRIGHT_YEAR = NIM_COPYRIGHT_YEAR;

std::string state() {
    if (IN_FORMATION) return "in_formation";
    if (!trimmed(KVK_NUMBER).empty()) return "registered";
    return "no_kvk";
}

std::string kvk_text() {
    if (state() != "registered") return "";
    return "Chamber of Commerce (KvK) " + trimmed(KVK_NUMBER);
}

std::string copyright_line() {
    const std::string year = trimmed(COPYRIGHT_YEAR);
    return year.empty() ? "\u00a9 " + NAME : "\u00a9 " + year + " " + NAME;
}

std::string licence_who_we_are() {
    std::string who = NAME;
    for (const std::string& part : {trimmed(ADDRESS), kvk_text()})
        if (!part.empty()) who += ", " + part;
    return "1. Who we are. This licence is given by " + who + ". Questions about it go to " +
           SUPPORT_EMAIL + ".";
}

std::vector<std::string> release_problems(bool in_formation, const std::string& kvk_number) {
    std::vector<std::string> problems;
    const std::string number = trimmed(kvk_number);
    if (!number.empty()) {
        const bool digits = number.size() == 8 &&
            std::all_of(number.begin(), number.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
        if (!digits) problems.push_back("the KvK number must be exactly 8 digits, not '" + number + "'");
        if (in_formation) problems.push_back("the company is marked in formation but has a KvK number");
    }
    return problems;
}

std::vector<std::string> release_problems() { return release_problems(IN_FORMATION, KVK_NUMBER); }

}  // namespace nim::company
