/*
 * Answers asset lookups with one built-in HTML page, whose script calls the bridge on load and
 * shows the diagnostics and a QR code.
 */
#include "app.hpp"

namespace nimbolux::desktop {

namespace {

// Script and styles are inline, so the page needs a policy with 'unsafe-inline'. The calls run in
// turn and the text is set last: if render_qr fails, the error shows in place of the diagnostics.
constexpr std::string_view kIndex = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Nimbolux</title>
<style>
  body { margin: 0; font: 15px sans-serif; background: #0d1117; color: #e6edf3; }
  header { padding: 16px 24px; background: #1f6feb; color: #fff; font-size: 20px; }
  main { padding: 24px; display: flex; gap: 24px; }
  #qr { background: #fff; padding: 12px; }
  pre { white-space: pre-wrap; }
</style></head>
<body><header>Nimbolux</header>
<main><div id="qr"></div><pre id="out">starting…</pre></main>
<script>
  const invoke = (cmd, args) => window.__nimbolux.invoke(cmd, args || {});
  window.__nimbolux.listen("window://close-requested", () => invoke("plugin:window|hide", {label: "main"}));
  (async () => {
    const diag = await invoke("diagnostics");
    document.getElementById("qr").innerHTML = await invoke("render_qr", {data: "nimbolux://pair?kind=shell"});
    document.getElementById("out").textContent = JSON.stringify(diag, null, 2);
  })().catch(e => { document.getElementById("out").textContent = "error: " + e; });
</script></body></html>
)html";

}  // namespace

// Paths match exactly, so "/index.html?x" finds nothing. Each hit copies the page into a new
// vector.
AssetLookup test_page_assets() {
  return [](std::string_view path) -> std::optional<ServedAsset> {
    if (path != "/" && path != "/index.html") return std::nullopt;
    return ServedAsset{std::vector<std::uint8_t>(kIndex.begin(), kIndex.end()), "text/html"};
  };
}

}  // namespace nimbolux::desktop
