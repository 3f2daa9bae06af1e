#pragma once
#include <QString>

// Where the engine's executable is: "quibbit" beside the Orvane executable (the
// installed layout), else /usr/local/bin/quibbit. Worked out afresh at every
// call, so an engine installed while Orvane runs is found at the next launch.
QString engineBinaryPath();
