// Model download against a local HTTP server: the HEAD decisions, the temporary file that never
// costs the local copy, the metadata file, masked credentials, redirects and time limits; split
// models fetched in parallel, and the hub address from the environment.
#include "common.h"
#include "download.h"
#include "file_server.h"
#include "file_text.h"

#include "support/temp_dir.h"
#include "support/tiny_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

using json = nlohmann::json;
using vk_test::file_server;
using vk_test::file_text;

namespace {

bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_text(const std::string & path, const std::string & text) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(fclose(f), 0);
}

// A small model file; the tag makes two versions differ.
std::string model_body(const std::string & tag) {
    vk_test::model_fixture f;
    f.set_str("general.name", tag).add("weights", { 2048 }, 0);
    const std::vector<uint8_t> bytes = f.bytes();
    return std::string(bytes.begin(), bytes.end());
}

std::string replace_all(std::string text, const std::string & from, const std::string & to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One download: a server, a local folder and the model path in it.
struct scenario {
    vk_test::temp_dir     dir;
    file_server           server;
    const std::string     path     = dir.path() + "/m.zekt";
    const std::string     old_body = model_body("old");
    const std::string     new_body = model_body("new");
    std::string           url      = server.url("/m.zekt");
    std::string           metadata_text;  // as arranged; "<missing>" when none was written
    vemba_download_limits limits;

    // Seen by the server while it answered the GET.
    bool old_intact_during_get = false;
    bool temp_during_get       = false;

    // The file the server answers /m.zekt with; the new body unless the file names another.
    void serve(file_server::file f = file_server::file()) {
        if (f.body.empty()) {
            f.body = new_body;
        }
        server.put("/m.zekt", f);
    }
    static file_server::file tagged() {
        file_server::file f;
        f.etag          = "\"e1\"";
        f.last_modified = "L1";
        return f;
    }

    // The old model file, with this metadata text beside it when it is not empty.
    void local(const std::string & metadata = std::string()) {
        write_text(path, old_body);
        if (!metadata.empty()) {
            write_text(path + ".json", fill(metadata));
        }
        metadata_text = file_text(path + ".json");
    }

    // {url}, {path} and {port} replaced.
    std::string fill(const std::string & text) const {
        return replace_all(replace_all(replace_all(text, "{url}", url), "{path}", path), "{port}",
                           std::to_string(server.port()));
    }

    json metadata() const { return json::parse(file_text(path + ".json")); }

    // A whole run whose messages are not looked at.
    bool run_quietly() {
        testing::internal::CaptureStderr();
        const bool ok = vemba_download_file_limited(url, path, limits);
        testing::internal::GetCapturedStderr();
        return ok;
    }
};

enum class content { none, old_file, new_file };

struct download_row {
    const char *                                                  name;
    std::function<void(scenario &)>                               arrange;
    bool                                                          ok;
    int                                                           heads;  // requests for /m.zekt
    int                                                           gets;
    content                                                       local;
    std::vector<std::string>                                      said;    // in standard error, filled
    std::vector<std::string>                                      unsaid;  // nowhere: messages nor metadata
    std::function<void(scenario &)>                               check = nullptr;
};

const char * const META_E0 = R"({"url": "{url}", "etag": "\"e0\"", "lastModified": "L1"})";

} // namespace

TEST(DownloadFile, DecisionTable) {
    const download_row rows[] = {
        { "the first run downloads", [](scenario & s) { s.serve(scenario::tagged()); }, true, 1, 1, content::new_file,
          { "vemba_download_file: no previous model file found {path}\n",
            "vemba_download_file: downloading from {url} to {path} (server_etag:\"e1\", server_last_modified:L1)...\n",
            "vemba_download_file: file metadata saved: {path}.json\n" },
          {},
          [](scenario & s) {
              EXPECT_EQ(file_text(s.path + ".json"), s.fill("{\n    \"etag\": \"\\\"e1\\\"\",\n    \"lastModified\": "
                                                            "\"L1\",\n    \"url\": \"{url}\"\n}"));
          } },
        { "the second run sends one HEAD and nothing else",
          [](scenario & s) {
              s.serve(scenario::tagged());
              EXPECT_TRUE(s.run_quietly());
              s.server.reset_counts();
          },
          true, 1, 0, content::new_file, {}, {}, [](scenario & s) { EXPECT_EQ(s.server.requests(), 1); } },
        { "a changed ETag downloads again",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local(META_E0);
          },
          true, 1, 1, content::new_file,
          { "vemba_download_file: previous metadata file found {path}.json: ",
            "vemba_download_file: ETag header is different (\"e0\" != \"e1\"): triggering a new download\n" },
          {}, [](scenario & s) { EXPECT_EQ(s.metadata()["etag"], "\"e1\""); } },
        { "a changed Last-Modified downloads again",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local(R"({"url": "{url}", "etag": "\"e1\"", "lastModified": "L0"})");
          },
          true, 1, 1, content::new_file,
          { "vemba_download_file: Last-Modified header is different (L0 != L1): triggering a new download\n" } },
        { "equal ETag and Last-Modified keep the local copy",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local(R"({"url": "{url}", "etag": "\"e1\"", "lastModified": "L1"})");
          },
          true, 1, 0, content::old_file },
        { "nothing stored keeps the local copy",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local(R"({"url": "{url}"})");
          },
          true, 1, 0, content::old_file },
        { "no metadata file keeps the local copy",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local();
          },
          true, 1, 0, content::old_file },
        { "a URL mismatch fails without a request",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local(R"({"url": "http://127.0.0.1:{port}/other.zekt"})");
          },
          false, 0, 0, content::old_file,
          { "vemba_download_file: Model URL mismatch: {url} != http://127.0.0.1:{port}/other.zekt\n" } },
        { "a HEAD answered with 405 replaces the file through the temporary",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.head_405          = true;
              f.on_get            = [&s]() {
                  s.old_intact_during_get = file_text(s.path) == s.old_body;
                  s.temp_during_get       = exists(s.path + ".downloadInProgress");
              };
              s.serve(f);
              s.local(R"({"url": "{url}", "etag": "\"e1\"", "lastModified": "L1"})");
          },
          true, 1, 1, content::new_file, { "vemba_download_file: HEAD invalid http status code received: 405\n" },
          { "deleting" },
          [](scenario & s) {
              EXPECT_TRUE(s.old_intact_during_get) << "the old file must stay until the new one is complete";
              EXPECT_TRUE(s.temp_during_get);
              EXPECT_EQ(s.metadata()["etag"], "\"e1\"") << "the GET's own headers describe the new file";
          } },
        { "a body cut halfway leaves the old file and its metadata",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.cut_half          = true;
              s.serve(f);
              s.local(META_E0);
          },
          false, 1, 1, content::old_file, { "vemba_download_file: curl_easy_perform() failed: " } },
        { "a HEAD answered with 405 and a cut body use the local copy",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.head_405          = true;
              f.cut_half          = true;
              s.serve(f);
              s.local(META_E0);
          },
          true, 1, 1, content::old_file,
          { "vemba_download_file: warning: the server answered HEAD with status 405 and the download failed; "
            "using the local copy {path}\n" } },
        { "a body cut halfway without a local copy leaves nothing",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.cut_half          = true;
              s.serve(f);
          },
          false, 1, 1, content::none, { "vemba_download_file: curl_easy_perform() failed: " } },
        { "a body that stalls is aborted",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.stall_body        = true;
              s.serve(f);
              s.local(META_E0);
              // The rate is averaged over the last seconds; a high floor makes the stall count at once.
              s.limits.low_speed_bytes  = 1 << 20;
              s.limits.low_speed_time_s = 1;
          },
          false, 1, 1, content::old_file,
          { "vemba_download_file: curl_easy_perform() failed: Timeout was reached\n" } },
        { "a complete body that is no model file is refused",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.body              = "<html>not a model</html>";
              s.serve(f);
              s.local(META_E0);
          },
          false, 1, 1, content::old_file,
          { "vemba_download_file: the downloaded file is not a valid model file: {url}\n" } },
        { "a missing file on the server",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.status            = 404;
              s.serve(f);
          },
          false, 1, 1, content::none,
          { "vemba_download_file: HEAD invalid http status code received: 404\n",
            "vemba_download_file: invalid http status code received: 404\n" } },
        { "a closed port uses the local copy with a warning",
          [](scenario & s) {
              s.url = "http://127.0.0.1:" + std::to_string(vk_test::closed_port()) + "/m.zekt";
              s.local(R"({"url": "{url}"})");
          },
          true, 0, 0, content::old_file,
          { "vemba_download_file: warning: could not check whether {path} is current (Couldn't connect to server); "
            "using the local copy\n" } },
        { "a closed port without a local copy fails",
          [](scenario & s) { s.url = "http://127.0.0.1:" + std::to_string(vk_test::closed_port()) + "/m.zekt"; },
          false, 0, 0, content::none,
          { "vemba_download_file: curl_easy_perform() failed: Couldn't connect to server\n" } },
        { "a HEAD without an answer in time uses the local copy",
          [](scenario & s) {
              file_server::file f = scenario::tagged();
              f.stall_head        = true;
              s.serve(f);
              s.local(R"({"url": "{url}"})");
              s.limits.head_timeout_ms = 300;
          },
          true, 1, 0, content::old_file,
          { "vemba_download_file: warning: could not check whether {path} is current (Timeout was reached); "
            "using the local copy\n" } },
        { "credentials appear in no message and not in the metadata",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.url = s.server.url("/m.zekt", "user:pass");
          },
          true, 1, 1, content::new_file,
          { "downloading from http://********@127.0.0.1:{port}/m.zekt to {path}" }, { "user", "pass" },
          [](scenario & s) { EXPECT_EQ(s.metadata()["url"], s.fill("http://********@127.0.0.1:{port}/m.zekt")); } },
        { "a second run with credentials matches the masked URL",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.url = s.server.url("/m.zekt", "user:pass");
              EXPECT_TRUE(s.run_quietly());
              s.server.reset_counts();
          },
          true, 1, 0, content::new_file, { "previous metadata file found" }, { "user", "pass" } },
        { "credentials are masked in the mismatch and previous-metadata lines",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.url = s.server.url("/m.zekt", "user:pass");
              s.local(R"({"url": "http://other:secret@127.0.0.1:{port}/x.zekt"})");
          },
          false, 0, 0, content::old_file,
          { "vemba_download_file: previous metadata file found {path}.json: "
            "{\"url\":\"http://********@127.0.0.1:{port}/x.zekt\"}\n",
            "vemba_download_file: Model URL mismatch: http://********@127.0.0.1:{port}/m.zekt != "
            "http://********@127.0.0.1:{port}/x.zekt\n" },
          { "user", "pass", "other:", "secret" } },
        { "extra metadata keys survive a download",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local(R"({"url": "{url}", "etag": "\"e0\"", "note": "keep me", "n": [1, 2]})");
          },
          true, 1, 1, content::new_file, {}, {},
          [](scenario & s) {
              const json m = s.metadata();
              EXPECT_EQ(m["note"], "keep me");
              EXPECT_EQ(m["n"], json::array({ 1, 2 }));
              EXPECT_EQ(m["etag"], "\"e1\"");
              EXPECT_EQ(m["lastModified"], "L1");
          } },
        { "metadata that is not an object is a read error",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local("[1, 2]");
          },
          false, 0, 0, content::old_file,
          { "vemba_download_file: error reading metadata file {path}.json: the metadata is not a JSON object\n" } },
        { "metadata that does not parse is a read error",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.local("{\"url\": ");
          },
          false, 0, 0, content::old_file, { "vemba_download_file: error reading metadata file {path}.json: " } },
        { "after a redirect the final response's headers count",
          [](scenario & s) {
              file_server::file hop;
              hop.redirect_to   = "/real.zekt";
              hop.etag          = "\"hop\"";
              hop.last_modified = "hop-time";
              s.server.put("/m.zekt", hop);
              file_server::file real;
              real.body = s.new_body;
              real.etag = "\"real\"";
              s.server.put("/real.zekt", real);
          },
          true, 1, 1, content::new_file, { "(server_etag:\"real\", server_last_modified:)" }, { "hop" },
          [](scenario & s) {
              EXPECT_EQ(s.metadata()["etag"], "\"real\"");
              EXPECT_EQ(s.metadata()["lastModified"], "");
              EXPECT_EQ(s.server.requests("GET", "/real.zekt"), 1);
          } },
        { "a redirect to another scheme is refused",
          [](scenario & s) {
              file_server::file hop;
              hop.redirect_to = "file:///etc/hostname";
              s.server.put("/m.zekt", hop);
          },
          false, 1, 0, content::none, { "vemba_download_file: curl_easy_perform() failed: " } },
        { "redirects stop after ten",
          [](scenario & s) {
              file_server::file hop;
              hop.redirect_to = "/m.zekt";
              s.server.put("/m.zekt", hop);
          },
          false, 11, 0, content::none,
          { "vemba_download_file: curl_easy_perform() failed: Number of redirects hit maximum amount\n" } },
        { "only http and https are fetched",
          [](scenario & s) {
              s.serve(scenario::tagged());
              s.url = "ftp://127.0.0.1:{port}/m.zekt";
              s.url = s.fill(s.url);
          },
          false, 0, 0, content::none,
          { "vemba_download_file: unsupported URL, only http and https are accepted: ftp://127.0.0.1:{port}/m.zekt\n" } },
    };

    for (const download_row & r : rows) {
        SCOPED_TRACE(r.name);
        scenario s;
        s.metadata_text = "<missing>";
        r.arrange(s);

        testing::internal::CaptureStderr();
        const bool ok = vemba_download_file_limited(s.url, s.path, s.limits);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(ok, r.ok) << err;
        EXPECT_EQ(s.server.requests("HEAD", "/m.zekt"), r.heads);
        EXPECT_EQ(s.server.requests("GET", "/m.zekt"), r.gets);
        switch (r.local) {
            case content::none:
                EXPECT_FALSE(exists(s.path));
                EXPECT_FALSE(exists(s.path + ".json"));
                break;
            case content::old_file:
                EXPECT_TRUE(file_text(s.path) == s.old_body) << "the old file must stay byte for byte";
                EXPECT_EQ(file_text(s.path + ".json"), s.metadata_text) << "its metadata must stay too";
                break;
            case content::new_file:
                EXPECT_TRUE(file_text(s.path) == s.new_body);
                break;
        }
        EXPECT_FALSE(exists(s.path + ".downloadInProgress"));
        EXPECT_FALSE(exists(s.path + ".json.downloadInProgress"));
        for (const std::string & text : r.said) {
            EXPECT_NE(err.find(s.fill(text)), std::string::npos) << "missing: " << s.fill(text) << "\nin:\n" << err;
        }
        // Metadata the run wrote; arranged files may hold anything.
        const std::string metadata = r.local == content::new_file ? file_text(s.path + ".json") : std::string();
        for (const std::string & text : r.unsaid) {
            EXPECT_EQ(err.find(text), std::string::npos) << "shown: " << text << "\nin:\n" << err;
            EXPECT_EQ(metadata.find(text), std::string::npos) << "stored: " << text << "\nin:\n" << metadata;
        }
        if (r.check) {
            r.check(s);
        }
    }
}

namespace {

vemba_model_params quiet_params() {
    vemba_model_params p = vemba_model_default_params();
    p.n_gpu_layers       = 0;
    p.progress_callback  = [](float, void *) { return true; };
    return p;
}

struct model_deleter {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_ptr = std::unique_ptr<vemba_model, model_deleter>;

// The three splits of a factory model, served under /models/ (with meet, splits 2 and 3 wait for
// each other).
struct split_origin {
    vk_test::temp_dir        dir;
    vk_test::tiny_model_spec spec;
    std::vector<std::string> bodies;

    split_origin() {
        const auto paths = vk_test::tiny_model(spec).write_split(dir, "sp", 3);
        for (const std::string & p : paths) {
            bodies.push_back(file_text(p));
        }
    }
    static std::string name(int i) { return "sp-0000" + std::to_string(i + 1) + "-of-00003.zekt"; }

    void serve(file_server & server, const std::vector<int> & which, bool meet = false) const {
        for (int i : which) {
            file_server::file f;
            f.body = bodies[i];
            f.etag = "\"split" + std::to_string(i + 1) + "\"";
            f.meet = meet && i > 0;
            server.put("/models/" + name(i), f);
        }
    }
};

} // namespace

TEST(ModelDownload, SplitModelFetchesTheOtherSplitsAtOnceAndLoads) {
    const split_origin origin;
    file_server        server;
    origin.serve(server, { 0, 1, 2 }, true);
    vk_test::temp_dir local;
    const std::string url  = server.url("/models/" + split_origin::name(0));
    const std::string path = local.path() + "/" + split_origin::name(0);

    testing::internal::CaptureStderr();
    model_ptr model(vemba_load_model_from_url(url.c_str(), path.c_str(), quiet_params()));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(model, nullptr) << err;
    EXPECT_EQ(vemba_n_layer(model.get()), (int32_t) origin.spec.n_layer);
    EXPECT_EQ(vemba_n_embd(model.get()), (int32_t) origin.spec.n_embd);
    EXPECT_EQ(server.max_meeting(), 2) << "splits 2 and 3 must be fetched at the same time";
    for (int i = 0; i < 3; i++) {
        const std::string p = local.path() + "/" + split_origin::name(i);
        EXPECT_TRUE(file_text(p) == origin.bodies[i]) << p;
        EXPECT_EQ(json::parse(file_text(p + ".json"))["etag"], "\"split" + std::to_string(i + 1) + "\"");
        EXPECT_EQ(server.requests("HEAD", "/models/" + split_origin::name(i)), 1);
        EXPECT_EQ(server.requests("GET", "/models/" + split_origin::name(i)), 1);
    }
    model.reset();

    // A second run finds all three current.
    server.reset_counts();
    testing::internal::CaptureStderr();
    model.reset(vemba_load_model_from_url(url.c_str(), path.c_str(), quiet_params()));
    err = testing::internal::GetCapturedStderr();
    ASSERT_NE(model, nullptr) << err;
    EXPECT_EQ(server.requests(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(server.requests("HEAD", "/models/" + split_origin::name(i)), 1);
    }
}

TEST(ModelDownload, SplitFaultTable) {
    struct row {
        const char *     name;
        std::vector<int> served;        // the splits on the server
        std::string      url_name;      // the name the URL asks for
        std::string      local_name;    // the local file name
        std::string      message;       // {url}, {dir}
    };
    const row rows[] = {
        { "a first file without the split suffix", { 0 }, "whole.zekt", "whole.zekt",
          "\nvemba_load_model_from_url: unexpected model file name: {dir}/whole.zekt n_split=3\n" },
        { "a URL without the split suffix", { 0 }, "whole.zekt", split_origin::name(0),
          "\nvemba_load_model_from_url: unexpected model url: {url} n_split=3\n" },
        { "a split missing on the server", { 0, 1 }, split_origin::name(0), split_origin::name(0),
          "vemba_download_file: HEAD invalid http status code received: 404\n" },
    };
    const split_origin origin;
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        file_server server;
        origin.serve(server, r.served);
        if (r.url_name == "whole.zekt") {
            file_server::file f;
            f.body = origin.bodies[0];
            server.put("/models/whole.zekt", f);
        }
        vk_test::temp_dir local;
        const std::string url  = server.url("/models/" + r.url_name);
        const std::string path = local.path() + "/" + r.local_name;

        testing::internal::CaptureStderr();
        model_ptr model(vemba_load_model_from_url(url.c_str(), path.c_str(), quiet_params()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(model, nullptr);
        const std::string message = replace_all(replace_all(r.message, "{url}", url), "{dir}", local.path());
        EXPECT_NE(err.find(message), std::string::npos) << err;
        if (r.served.size() == 1) {
            EXPECT_EQ(server.requests(), 2) << "nothing but the first file is fetched";
        }
    }
}

TEST(ModelDownload, SplitCountOfAnotherTypeIsRefused) {
    file_server       server;
    vk_test::temp_dir local;
    vk_test::model_fixture f;
    f.set_u32("split.count", 3).add("weights", { 64 }, 0);
    const std::vector<uint8_t> bytes = f.bytes();
    file_server::file served;
    served.body = std::string(bytes.begin(), bytes.end());
    server.put("/m.zekt", served);
    const std::string path = local.path() + "/m.zekt";

    testing::internal::CaptureStderr();
    model_ptr model(vemba_load_model_from_url(server.url("/m.zekt").c_str(), path.c_str(), quiet_params()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(model, nullptr);
    EXPECT_NE(err.find("vemba_load_model_from_url: split.count in " + path + " is not an unsigned 16-bit value\n"),
              std::string::npos) << err;
}

TEST(ModelDownload, BadArguments) {
    struct row {
        const char * url;
        const char * path;
        const char * message;
    };
    const row rows[] = {
        { nullptr, "m.zekt", "vemba_load_model_from_url: invalid model_url\n" },
        { "", "m.zekt", "vemba_load_model_from_url: invalid model_url\n" },
        { "http://127.0.0.1:1/m.zekt", "", "vemba_load_model_from_url: invalid path_model\n" },
    };
    for (const row & r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(vemba_load_model_from_url(r.url, r.path, quiet_params()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
}

TEST(ModelDownload, HubAddressComesFromTheEnvironment) {
    file_server              server;
    vk_test::temp_dir        origin;
    vk_test::temp_dir        local;
    vk_test::tiny_model_spec spec;
    file_server::file        f;
    f.body = file_text(vk_test::write_tiny_model(origin, spec));
    server.put("/org/tiny/resolve/main/tiny.zekt", f);
    const std::string path = local.path() + "/tiny.zekt";

    struct row {
        const char * name;
        const char * base;  // null: unset
        bool         loads;
        std::string  message;
    };
    const std::string base = server.url("/");
    const row rows[] = {
        { "unset", nullptr, false,
          "vemba_load_model_from_hf: no model hub address is set: set VEMBA_HUB_BASE to the hub's base URL, "
          "ending in '/'\n" },
        { "empty", "", false, "set VEMBA_HUB_BASE" },
        { "without the trailing slash", "http://u:p@127.0.0.1:1", false,
          "vemba_load_model_from_hf: VEMBA_HUB_BASE must end in '/': http://********@127.0.0.1:1\n" },
        { "set", base.c_str(), true, "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        if (r.base) {
            setenv(VEMBA_HUB_BASE_ENV, r.base, 1);
        } else {
            unsetenv(VEMBA_HUB_BASE_ENV);
        }
        server.reset_counts();
        testing::internal::CaptureStderr();
        model_ptr model(vemba_load_model_from_hf("org/tiny", "tiny.zekt", path.c_str(), quiet_params()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(model != nullptr, r.loads) << err;
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(server.requests("GET", "/org/tiny/resolve/main/tiny.zekt"), r.loads ? 1 : 0);
        if (r.loads) {
            EXPECT_EQ(vemba_n_layer(model.get()), (int32_t) spec.n_layer);
        }
    }
    unsetenv(VEMBA_HUB_BASE_ENV);
}
