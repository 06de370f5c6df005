/*
 * Reads words by stream extraction, so repeated or leading white space gives no empty words.
 */
#include "support/Words.h"

#include <sstream>

std::vector<std::string> splitWords(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}
