// Signs a bundle for the codesign stand-in: seals every item and signs the seal with the
// signer's key (see tools/bundle_seal.h).
#include "tools/bundle_seal.h"
#include "tools/tool_support.h"

namespace {

constexpr std::string_view usage = "sign-bundle --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] BUNDLE";

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("sign-bundle", usage, [&] {
        const tools::Options options(tools::argumentsOf(argc, argv), {"--key", "--cert", "--chain"}, {}, 1);
        tools::seal::sign(options.positional().front(), options.required("--key"), options.required("--cert"),
                          options.value("--chain", ""));
        return 0;
    });
}
