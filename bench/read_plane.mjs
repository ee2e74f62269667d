// SPDX-License-Identifier: MIT
// Opens a store with zarrita as a web viewer does and reads one plane of
// its middle time point (every channel and z at that time, the first of
// each): prints the milliseconds from the store's opening to the plane.
//
// usage: node read_plane.mjs STORE   (bundled by esbuild first)
import FileSystemStore from "@zarrita/storage/fs";
import * as zarr from "zarrita";

const start = performance.now();
const root = zarr.root(new FileSystemStore(process.argv[2]));
const group = await zarr.open(root, { kind: "group" });
const path = (group.attrs.ome ?? group.attrs).multiscales[0].datasets[0].path;
const array = await zarr.open(root.resolve(path), { kind: "array" });
const at = array.shape.slice(0, -2).map((size, axis) => (axis === 0 ? Math.floor(size / 2) : 0));
const plane = await zarr.get(array, [...at, null, null]);
if (plane.data.length !== array.shape.at(-1) * array.shape.at(-2))
    throw new Error("not a plane");
console.log((performance.now() - start).toFixed(1));
