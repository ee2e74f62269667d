// SPDX-License-Identifier: MIT
// A web viewer's thumbnail of the store the page's ?store= names, made by
// ome-zarr.js (zarrita underneath) as the NGFF validator makes it: the
// picture as a data URL in #out, or "error: ..." there.
import * as omezarr from "ome-zarr.js";

(async () => {
    const out = document.getElementById("out");
    try {
        const store = new URL(new URLSearchParams(location.search).get("store"), location.href).href;
        out.textContent = await omezarr.render(store, 256);
    } catch (error) {
        out.textContent = "error: " + error;
    }
    out.className = "done";
})();
