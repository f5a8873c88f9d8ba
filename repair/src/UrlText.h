// UrlText.h - addresses as messages show them: without the user name, the
// password and the query (a signed address carries its token there).

#ifndef BREVIK_REPAIR_URLTEXT_H
#define BREVIK_REPAIR_URLTEXT_H

#include <string>

namespace brevik {
namespace repair {

// "https://user:secret@host/a/b?token=x" -> "https://host/a/b?..."
std::string RedactUrl(const std::string& url);

// Whether the location names an HTTP or HTTPS address (any case of the scheme).
bool IsHttpUrl(const std::string& location);

}  // namespace repair
}  // namespace brevik

#endif  // BREVIK_REPAIR_URLTEXT_H
