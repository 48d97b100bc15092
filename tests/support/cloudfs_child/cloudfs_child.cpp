// A process that mounts one on-demand folder and then waits to be killed, for the tests of what
// a killed process leaves behind. Arguments: the data folder, the drive folder and optionally
// the root's identity ("child" by default). Prints "ready" once the folder is mounted and holds
// the file "from-child.txt".
#include <cstdio>
#include <unistd.h>

#include "desktop/platform/cloudfiles/fuse_cloud_files.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    std::string identity = argc == 4 ? argv[3] : "child";
    drive::FuseCloudFiles::Options options;
    options.data_folder = argv[1];
    drive::FuseCloudFiles platform(options);
    std::filesystem::path folder = argv[2];
    if (!platform.register_sync_root(folder, { "Tarvik Drive", "0.1.0", identity }))
        return 3;
    if (!platform.connect_sync_root(folder, {}, identity))
        return 4;
    drive::CfPlaceholderCreateInfo info;
    info.name = "from-child.txt";
    info.metadata.size = 10;
    info.identity = "child:1";
    info.mark_in_sync = true;
    // A second run finds it there already.
    auto created = platform.create_placeholders(folder, std::span(&info, 1));
    if (!created && drive::hresult_of(created.error()) != drive::hresult_already_exists)
        return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    while (true)
        ::pause();
}
