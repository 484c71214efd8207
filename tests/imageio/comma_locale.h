// A hostile number locale for the tests of files that must stay C-locale:
// for its lifetime the C++ global locale writes a comma as decimal point (a
// std::numpunct<char> facet, so it needs nothing installed on the machine),
// and the C locale is a comma-decimal one when the machine has one installed.
#pragma once

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

namespace tvtest {

class ScopedCommaLocale {
public:
    ScopedCommaLocale()
        : savedC_(std::setlocale(LC_ALL, nullptr))
    {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8",
                                 "ru_RU.UTF-8", "it_IT.UTF-8", "es_ES.UTF-8"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%.1f", 1.5);
                if (std::string(buf) == "1,5") {
                    cLocale_ = name;
                    break;
                }
            }
        }
        if (cLocale_.empty())
            std::setlocale(LC_ALL, savedC_.c_str());
        savedCpp_ = std::locale::global(std::locale(std::locale::classic(), new Comma));
    }
    ~ScopedCommaLocale()
    {
        std::locale::global(savedCpp_);
        std::setlocale(LC_ALL, savedC_.c_str());
    }
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

    // The comma-decimal C locale in force, or empty when none is installed
    // (then only the C++ locale has the comma).
    const std::string& cLocale() const { return cLocale_; }

private:
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    std::string savedC_;
    std::locale savedCpp_;
    std::string cLocale_;
};

} // namespace tvtest
