// The generated application context, the window permissions and the embedded front end with its serving rule.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "framework/assets.hpp"
#include "framework/context.hpp"
#include "framework/permissions.hpp"

using namespace velnor::framework;

namespace {
// Decodes with OpenSSL's EVP_DecodeBlock, which writes 3 bytes for every 4 input characters and
// counts '=' padding as zero bytes; the buffer of in.size() bytes is always large enough, since
// decoding shrinks the text.
std::string base64_decode(const std::string& in) {
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    // Counts the trailing '=' characters, for example 1 for a 4-character input ending in a single
    // '='.
    std::size_t pads = in.size() - in.find_last_not_of('=') - 1;
    // Drops the zero bytes that padding produced, so that input decodes from 3 bytes to 2; a
    // decode error (n < 0) yields an empty string.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pads);
    return out;
}
}  // namespace

// Checks the identity, the single window and the updater settings that generate_context builds
// from the embedded configuration.
TEST(AppContext, CarriesTheConfiguredIdentityWindowAndUpdater) {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
    EXPECT_EQ(ctx->product_name, "Velnor");
    EXPECT_EQ(ctx->version, "0.6.6");
    EXPECT_EQ(ctx->semver.major, 0u);
    EXPECT_EQ(ctx->semver.minor, 6u);
    EXPECT_EQ(ctx->semver.patch, 6u);
    EXPECT_EQ(ctx->identifier, "org.velnor.app");
    EXPECT_EQ(ctx->package.name, "Velnor");
    EXPECT_EQ(ctx->package.version, "0.6.6");
    EXPECT_EQ(ctx->package.crate_name, "velnor");

    ASSERT_EQ(ctx->windows.size(), 1u);
    // Windows are looked up by label, and a missing label gives nullptr, so this is asserted
    // before the window is dereferenced.
    const WindowConfig* w = ctx->window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "Velnor");
    EXPECT_EQ(w->width, 1200);
    EXPECT_EQ(w->height, 800);
    EXPECT_EQ(w->min_width, 800);
    EXPECT_EQ(w->min_height, 600);
    EXPECT_TRUE(w->create);
    EXPECT_TRUE(w->resizable);
    EXPECT_FALSE(w->fullscreen);

    ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
    const std::string& endpoint = ctx->updater.endpoints[0];
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    // The placeholders must stay unexpanded in the context, because they are filled in only when
    // an update check is made.
    EXPECT_NE(endpoint.find("/api/update/{{target}}/{{arch}}/{{current_version}}"), std::string::npos);
    EXPECT_EQ(ctx->updater.install_mode, "passive");
    ASSERT_EQ(ctx->updater.pubkey.size(), 152u);
    // The public key is Base64 of a whole minisign key file: a comment line, then the key line.
    std::string keyfile = base64_decode(ctx->updater.pubkey);
    EXPECT_EQ(keyfile.rfind("untrusted comment: minisign public key ", 0), 0u) << keyfile;
    auto nl = keyfile.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(keyfile.substr(nl + 1).size(), 57u);  // the key line: Base64 of "Ed", key id and key, then '\n'
}

// Permissions are scoped to the window label, so each granted command must hold for "main" and
// fail for any other label.
TEST(AppContext, GrantsTheMainWindowItsServiceOperationsOnly) {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx.has_value());
    const Capability& cap = ctx->capability;
    EXPECT_EQ(cap.permissions.size(), 121u);
    EXPECT_TRUE(cap.local_only);
    for (const char* key : {"plugin:app|version", "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|ask",
                            "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|write_file", "plugin:fs|mkdir",
                            "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                            "plugin:process|restart", "plugin:window-state|filename", "plugin:opener|open_url"}) {
        EXPECT_TRUE(is_allowed(cap, "main", key)) << key;
        EXPECT_FALSE(is_allowed(cap, "other", key)) << key;
    }
    // Nearby commands, a plugin name without a command and a bare command without a plugin prefix
    // must all be refused, so a key matches only as a whole and never as a prefix.
    for (const char* key : {"plugin:window|set_title", "plugin:window|set_size", "plugin:fs|open", "plugin:fs|stat",
                            "plugin:fs|watch", "plugin:app|app_hide", "plugin:dialog", "get_records"}) {
        EXPECT_FALSE(is_allowed(cap, "main", key)) << key;
    }
    // The opener scope lets through web, mail and phone links but not local files or script URLs.
    EXPECT_TRUE(opener_allows(cap, "https://example.com/help"));
    EXPECT_TRUE(opener_allows(cap, "http://example.com"));
    EXPECT_TRUE(opener_allows(cap, "mailto:someone@example.com"));
    EXPECT_TRUE(opener_allows(cap, "tel:+15551234"));
    EXPECT_FALSE(opener_allows(cap, "file:///etc/passwd"));
    EXPECT_FALSE(opener_allows(cap, "javascript:alert(1)"));
}

TEST(AppContext, ReadsOnlySemanticVersions) {
    EXPECT_TRUE(parse_semver("0.6.6"));
    EXPECT_TRUE(parse_semver("1.2.3-beta.1+build5"));
    // Rejected in turn: empty, too few parts, too many parts, a leading 'v', a leading zero, an
    // empty part, a non-numeric part and an empty pre-release.
    for (const char* bad : {"", "0.6", "0.6.6.1", "v0.6.6", "01.2.3", "1..3", "1.2.x", "1.2.3-"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

TEST(Assets, ServesTheEmbeddedFrontEndByTheServingRule) {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx.has_value());
    const AssetStore& store = *ctx->assets;
    auto index = store.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
    // The entry is stored compressed, so its stored size stays under the decoded size plus a small
    // allowance for compression overhead.
    EXPECT_LT(*store.stored_size("/index.html"), index->size() + 16);

    // The entry page names one script and one stylesheet, and both are in the table.
    auto script_at = index->find("/assets/index-");
    ASSERT_NE(script_at, std::string::npos);
    // Cuts the path out of the attribute, up to its closing quote.
    std::string script = index->substr(script_at, index->find('"', script_at) - script_at);
    // The stylesheet path is searched for only after the word "stylesheet", so that the script's
    // "/assets/" is skipped.
    auto css_at = index->find("/assets/", index->find("stylesheet"));
    std::string css = index->substr(css_at, index->find('"', css_at) - css_at);
    EXPECT_EQ(script.substr(script.size() - 3), ".js");
    EXPECT_EQ(css.substr(css.size() - 4), ".css");
    auto js = store.serve(script);
    ASSERT_TRUE(js);
    EXPECT_EQ(js->key, script);
    EXPECT_EQ(js->mime, "text/javascript");
    EXPECT_GT(js->body.size(), 1000u);
    auto sheet = store.serve(css);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->mime, "text/css");

    // Every path without an exact entry, a missing file included, falls back to the entry page, so
    // client-side routes load the front end.
    for (const char* path : {"/", "/database", "/import", "/settings/account", "/no-such-file.js", "/index"}) {
        auto a = store.serve(path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->key, "/index.html") << path;
        EXPECT_EQ(a->mime, "text/html") << path;
        EXPECT_EQ(a->body, *index) << path;
    }
}

TEST(Assets, NamesMimeTypesByExtension) {
    EXPECT_EQ(mime_type("/index.html"), "text/html");
    EXPECT_EQ(mime_type("/assets/index-abc.js"), "text/javascript");
    EXPECT_EQ(mime_type("/assets/index-abc.css"), "text/css");
    EXPECT_EQ(mime_type("/vite.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type("/a.png"), "image/png");
    EXPECT_EQ(mime_type("/a.woff2"), "font/woff2");
    EXPECT_EQ(mime_type("/a.json"), "application/json");
    // Any extension that is not listed maps to the generic binary type.
    EXPECT_EQ(mime_type("/a.bin"), "application/octet-stream");
}

TEST(Assets, RefusesADamagedTable) {
    // The first 8 bytes must be the magic; here they are wrong, so the table is refused even
    // though it holds no entries.
    const unsigned char bad_magic[] = {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 0, 0, 0, 0};
    EXPECT_FALSE(AssetStore::from_pack(bad_magic).has_value());
    // One entry announced, its key cut short.
    const unsigned char truncated[] = {'V', 'L', 'N', 'A', 'S', 'S', 'E', 'T', 1, 0, 0, 0, 10, 0, 0, 0, '/', 'a'};
    EXPECT_FALSE(AssetStore::from_pack(truncated).has_value());
    // A valid table whose stream is not Brotli: the lookup finds the key but cannot decode it.
    const unsigned char garbage[] = {'V', 'L', 'N', 'A', 'S', 'S', 'E', 'T', 1, 0, 0, 0, 2, 0, 0, 0, '/', 'a',
                                     5,   0,   0,   0,   3,   0,   0,   0,   0xff, 0xff, 0xff};
    // from_pack checks only the table layout; the stream is decoded lazily in get, so the store
    // builds and only the lookup fails.
    auto store = AssetStore::from_pack(garbage);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->get("/a"));
}
