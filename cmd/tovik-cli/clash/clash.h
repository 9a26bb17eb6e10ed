// The commands clash-bypass, clash-bypass-check and clash-bypass-restore: the bypass editor of the
// proxy application's settings, run for the desktop user with the acceleration choices the service
// reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/accelchoice/accelchoice.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clashcompat/editor.h"

namespace tovik::cli {

inline const base::Error kErrServiceDown{"后台尚未启动，请重新打开加速器后重试"};

// HOME/Library/Application Support/io.github.clash-verge-rev.clash-verge-rev/verge.yaml;
// kErrMissing when HOME is not set.
base::Result<std::string> ClashSettingsPath();

// The acceleration items as the service lists them; a reply's error comes back as its own text.
base::Result<std::vector<accelchoice::SelectedItem>> SelectedAccelerationContext(
    const base::Context& ctx, const std::string& socket_path);
base::Result<std::vector<accelchoice::SelectedItem>> SelectedAcceleration(
    const std::string& socket_path);

// Runs one of the three commands with `editor` and appends its result (compact JSON and a
// newline) to `output`; an error leaves `output` as it was.
base::Status ExecuteClashWithEditor(const std::string& socket_path, std::string_view command,
                                    const clashcompat::Editor& editor, std::string& output);

// The same with the desktop user's settings file, printing on standard output.
base::Status ExecuteClash(const std::string& socket_path, std::string_view command);

}  // namespace tovik::cli
