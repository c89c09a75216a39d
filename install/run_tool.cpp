#include "install/run_tool.h"

#include <filesystem>

#include "app/config.h"
#include "platform/process.h"

ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments, std::stop_token stop) {
    auto result = platform::runProcess(path, arguments, std::move(stop));
    if (!result.launched) return {-1, std::move(result.launchError)};
    if (!platform::isValidUTF8(result.output)) return {result.terminationStatus, ""};
    return {result.terminationStatus, std::move(result.output)};
}

std::string toolPath(const std::string& name) {
    return (std::filesystem::path(toolDir) / name).string();
}
