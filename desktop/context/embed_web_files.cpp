// embed_web_files FOLDER OUTPUT [--name FUNCTION] [--quality Q]
// Writes the C++ source of the embedded file table of the built web client in FOLDER to OUTPUT:
// drive::FUNCTION() (default embedded_web_files) returns it. OUTPUT is left untouched when its
// text would not change, so nothing is recompiled for an unchanged web client.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "desktop/context/web_folder.h"
#include "desktop/context/web_table_builder.h"
#include "desktop/context/web_table_source.h"

namespace {

int usage()
{
    std::cerr << "usage: embed_web_files FOLDER OUTPUT [--name FUNCTION] [--quality 0-11]\n";
    return 2;
}

bool is_identifier(std::string const& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name) {
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    std::filesystem::path folder = argv[1];
    std::filesystem::path output = argv[2];
    std::string name = "embedded_web_files";
    int quality = 11;
    for (int i = 3; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (option == "--name")
            name = argv[++i];
        else if (option == "--quality")
            quality = std::atoi(argv[++i]);
        else
            return usage();
    }
    if (!is_identifier(name) || quality < 0 || quality > 11)
        return usage();

    auto files = drive::read_web_folder(folder);
    if (!files) {
        std::cerr << "embed_web_files: " << files.error().to_string() << "\n";
        return 1;
    }
    auto built = drive::build_web_table(std::move(*files), quality);
    if (!built) {
        std::cerr << "embed_web_files: " << built.error().to_string() << "\n";
        return 1;
    }
    auto table = (*built)->table();
    // Every request that names no file is answered with the entry page.
    if (!table.find("/index.html")) {
        std::cerr << "embed_web_files: " << folder.string() << " has no index.html\n";
        return 1;
    }
    std::string source = drive::web_table_source(table.data(), name);

    std::ifstream existing(output, std::ios::binary);
    if (existing) {
        std::ostringstream text;
        text << existing.rdbuf();
        if (text.str() == source)
            return 0;
    }
    existing.close();
    auto staging = output;
    staging += ".new";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) {
            std::cerr << "embed_web_files: cannot write " << staging.string() << "\n";
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(staging, output, error);
    if (error) {
        std::cerr << "embed_web_files: cannot write " << output.string() << ": " << error.message() << "\n";
        return 1;
    }
    return 0;
}
