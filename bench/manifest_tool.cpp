// manifest FILE: prints the file's content manifest as JSON ("contentHash", "size", "blocks"
// with "hash", "offset", "size"), cut with the standard block sizes. For checking a file by hand.
#include <cstdio>

#include "core/manifest/content_manifest.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: manifest FILE\n");
        return 2;
    }
    auto manifest = drive::chunk_and_hash_file(argv[1]);
    if (!manifest) {
        std::fprintf(stderr, "manifest: %s: %s\n", argv[1], manifest.error().to_string().c_str());
        return 1;
    }
    std::puts(drive::write_json(drive::manifest_to_json(*manifest)).c_str());
    return 0;
}
