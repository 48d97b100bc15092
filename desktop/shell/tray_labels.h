#pragma once

#include <map>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// Every text of the tray, in the user's language, as the web client sends it, and the two maps
// it passes on: the file-status relay's labels and the notification texts. A missing field is
// empty.
struct TrayLabels {
    std::string tooltip;
    std::string stats; // {up} {down}
    std::string synced;
    std::string syncing;
    std::string starting;
    std::string paused;
    std::string offline;
    std::string error;
    std::string read_only;
    std::string signed_out;
    std::string update_required;
    std::string folder; // {name} {state}
    std::string not_synced;
    std::string removing;
    std::string choose;
    std::string pause;
    std::string resume;
    std::string open_folder;
    std::string open_app;
    std::string conflicts; // {count}
    std::string refused;   // {count}
    std::string check_updates;
    std::string restart_to_update; // {version}
    std::string quit;
    std::map<std::string, std::string> overlay;
    std::map<std::string, std::string> notifications;

    friend bool operator==(TrayLabels const&, TrayLabels const&) = default;
};

// The web client's English texts (its maps empty): what the tray shows until the page sends its
// own, so that a user whose page never loads still has a menu with a status and Quit.
TrayLabels english_tray_labels();

// Reads the record from its JSON object. Unknown keys are ignored; a text that is not a string
// (null included) or a map that is not an object of strings makes the whole record invalid, with
// a Serialization error naming the key; a value that is not an object names the expected
// "struct TrayLabels".
Result<TrayLabels> read_tray_labels(Json const& value);

}
