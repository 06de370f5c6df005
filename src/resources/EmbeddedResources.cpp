#include "resources/EmbeddedResources.h"

#include <cstddef>

// Generated at build time from src/resources/language.txt.
extern const unsigned char kLanguageTableData[];
extern const std::size_t kLanguageTableSize;

namespace {

struct Resource {
    const char* name;
    const unsigned char* data;
    const std::size_t* size;
};

// Only the language table is requested by this program.
const Resource kResources[] = {
    {"language.txt", kLanguageTableData, &kLanguageTableSize},
};

} // namespace

wxString GetResource(const wxString& name)
{
    for (const Resource& resource : kResources) {
        if (name == resource.name)
            return wxString::FromUTF8(reinterpret_cast<const char*>(resource.data), *resource.size);
    }
    return wxString();
}
