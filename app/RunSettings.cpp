#include "app/RunSettings.hpp"

#include "app/Version.hpp"

RunSettings settings = [] {
    RunSettings s;
    s.versionString = QUORVEX_VERSION;
    return s;
}();
