#include "base/LocalizedStrings.h"

#include <string>
#include <string_view>

#include "base/Globals.h"
#include "base/Utf8Text.h"
#include "resources/EmbeddedResources.h"

namespace {

// Kept as UTF-8 bytes: lookups then read shared, never-modified memory only
// (a shared wxString caches conversions and is not safe to read from threads).
const std::string& languageTable()
{
    static const std::string table = convertedUtf8(GetResource("language.txt"));
    return table;
}

// Read once during static initialisation, as the table is fixed for the run.
const bool kTableLoaded = !languageTable().empty();

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view strip(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string unescapeLineEnds(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

wxString lookupLanguageString(const wxString& key, const wxString& language)
{
    (void)kTableLoaded;
    const std::string wantedKey = convertedUtf8(key);
    const std::string wantedLanguage = convertedUtf8(language);
    std::string_view rest = languageTable();
    bool inSection = false;

    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        if (!inSection) {
            // Header lines are compared whole and untrimmed.
            inSection = line == wantedLanguage;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return wxString(); // section ended (blank line or next header)
        if (strip(line.substr(0, equals)) == wantedKey) {
            const std::string text = unescapeLineEnds(strip(line.substr(equals + 1)));
            return wxString::FromUTF8(text.data(), text.size());
        }
    }
    return wxString();
}

wxString getLocalizedString(const wxString& key)
{
    wxString text = lookupLanguageString(key, currentLanguage);
    if (text.empty())
        text = lookupLanguageString(key, "EN-US");
    if (text.empty())
        text = key;
    return text;
}
