#pragma once
// The text form of values: how a non-string value is written into a line of
// text (console, Markdown, narrative). Strings stand as they are at the top
// level and in single quotes inside lists and maps; null is None, booleans
// True/False, floats in their shortest form (80.0, inf, nan).
#include <string>

#include "core/json.hpp"

namespace talvor::core {

std::string text_form(const Json& value);

}  // namespace talvor::core
