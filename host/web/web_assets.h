// The page's files, built into the host (see cmake/MalvikEmbed.cmake), so
// the installed host serves them without looking for files at run time.
#pragma once

#include <cstddef>
#include <vector>

namespace host {

struct WebAsset {
    const char *path;  // "/index.html"
    const unsigned char *data;
    size_t size;
    const char *type;  // Content-Type
};

const std::vector<WebAsset> &web_assets();

}  // namespace host
