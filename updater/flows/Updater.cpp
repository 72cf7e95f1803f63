/*
 * Constructor storing the server URL and store path and binding the display reference.
 */
#include "flows/Updater.h"

Updater::Updater(const char* server_url_, const char* store_path_, UpdaterDisplayInterface& display_)
    : server_url(server_url_), store_path(store_path_), display(display_) {}
