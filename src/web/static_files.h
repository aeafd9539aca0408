#pragma once
// The files under /static/: each with its content type and single byte
// ranges, a folder as a page of links to its entries.

#include <string_view>

#include "web/assets.h"
#include "web/http.h"

namespace cutledger {

/// Answers a request for the clean path `path` ("/static/..."): the file, a
/// listing of the folder, a redirect to the form with or without the final
/// slash, or 404.
HttpResponse serveStatic(const FileSet& files, const HttpRequest& request, std::string_view path);

}  // namespace cutledger
