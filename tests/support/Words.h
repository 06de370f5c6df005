#pragma once
// Splits a line of text at white space, as tests read attach lines and status rows.

#include <string>
#include <vector>

std::vector<std::string> splitWords(const std::string& line);
