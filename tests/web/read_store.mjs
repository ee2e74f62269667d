// SPDX-License-Identifier: MIT
// Reads every level of an OME-Zarr store with zarrita, as a web viewer
// does, each whole: its samples into OUT/LEVEL.bin (little-endian, C order),
// and a line of JSON for each level (its path, shape, data type and chunks).
//
// usage: node read_store.mjs STORE OUT   (bundled by esbuild first)
import { promises as fs } from "node:fs";
import * as path from "node:path";
import * as zarr from "zarrita";
import FileSystemStore from "@zarrita/storage/fs";

const [store, out] = process.argv.slice(2);
const root = zarr.root(new FileSystemStore(store));
const group = await zarr.open(root, { kind: "group" });
// NGFF 0.5 keeps its metadata under "ome".
const datasets = (group.attrs.ome ?? group.attrs).multiscales[0].datasets;
for (const dataset of datasets) {
    const array = await zarr.open(root.resolve(dataset.path), { kind: "array" });
    const chunk = await zarr.get(array);
    const data = chunk.data;
    await fs.writeFile(path.join(out, dataset.path + ".bin"), new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    console.log(JSON.stringify({ path: dataset.path, shape: array.shape, dtype: array.dtype, chunks: array.chunks }));
}
