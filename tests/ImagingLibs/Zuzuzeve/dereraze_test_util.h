// Shared by the class library's tests.
#pragma once

#include <functional>
#include <string>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"

// Runs `call`, expecting a library exception of type E; returns its message,
// or says which other library exception came, or that none did.
template <class E>
std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.GetMessage();
    } catch (const DeReraze::cException& e) {
        return std::string("wrong class: ") + e.GetType() + ": " + e.GetMessage();
    }
    return "no exception";
}
