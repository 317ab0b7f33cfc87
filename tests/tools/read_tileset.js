// Reads a tiled run's tileset.json back with loaders.gl's 3D Tiles loader
// and each tile's GLB with its glTF loader, and checks: every tile file is
// in the tileset, every box or region holds its tile's positions (translation added,
// turned to the tileset's z-up frame), and geometric errors never grow from
// the root toward the leaves. Exit 0 when all hold, 1 when one does not, 3 when
// the packages cannot be loaded (the caller skips).
//   node read_tileset.js FOLDER [NODE_MODULES_DIR]
'use strict';
const fs = require('fs');
const path = require('path');

const [folder, modulesDir] = process.argv.slice(2);
const modules = (name) => (modulesDir ? path.join(path.resolve(modulesDir), name) : name);
let core, tiles, gltf;
try {
    core = require(modules('@loaders.gl/core'));
    tiles = require(modules('@loaders.gl/3d-tiles'));
    gltf = require(modules('@loaders.gl/gltf'));
} catch (error) {
    console.log('@loaders.gl not found: ' + error.message.split('\n')[0]);
    process.exit(3);
}

const failures = [];
const fail = (message) => failures.push(message);

// True when p lies in the oriented box [centre, three half-axes].
function inBox(box, p) {
    const d = [p[0] - box[0], p[1] - box[1], p[2] - box[2]];
    for (let k = 0; k < 3; ++k) {
        const u = box.slice(3 + 3 * k, 6 + 3 * k);
        const along = d[0] * u[0] + d[1] * u[1] + d[2] * u[2];
        if (Math.abs(along) > u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) return false;
    }
    return true;
}

// Longitude, latitude (radians) and height above the WGS 84 ellipsoid of a
// geocentric point, by Bowring's iteration (converged to well under a
// millimetre in a few steps).
function geodetic([x, y, z]) {
    const a = 6378137, f = 1 / 298.257223563, e2 = f * (2 - f);
    const p = Math.hypot(x, y);
    let lat = Math.atan2(z, p * (1 - e2)), h = 0;
    for (let k = 0; k < 8; ++k) {
        const n = a / Math.sqrt(1 - e2 * Math.sin(lat) ** 2);
        h = p / Math.cos(lat) - n;
        lat = Math.atan2(z, p * (1 - e2 * n / (n + h)));
    }
    return [Math.atan2(y, x), lat, h];
}

// True when geocentric p lies in the region [W, S, E, N, low, high] (west
// past east: across the antimeridian).
function inRegion(region, p) {
    const [lon, lat, h] = geodetic(p);
    const [west, south, east, north, low, high] = region;
    const inLongitude = west <= east ? lon >= west && lon <= east : lon >= west || lon <= east;
    return inLongitude && lat >= south && lat <= north && h >= low && h <= high;
}

async function checkContent(tile) {
    const glb = await core.parse(fs.readFileSync(tile.contentUrl), gltf.GLTFLoader);
    const scene = gltf.postProcessGLTF(glb);
    const offset = scene.nodes[0].translation || [0, 0, 0];
    // A compressed tile's positions are steps, which the node's scale sizes.
    const scale = scene.nodes[0].scale || [1, 1, 1];
    const positions = scene.meshes[0].primitives[0].attributes.POSITION.value;
    const {box, region} = tile.boundingVolume;
    for (let i = 0; i < positions.length; i += 3) {
        // glTF y-up to 3D Tiles z-up: (x, y, z) -> (x, -z, y).
        const x = positions[i] * scale[0] + offset[0], y = positions[i + 1] * scale[1] + offset[1],
              z = positions[i + 2] * scale[2] + offset[2];
        if (!(region ? inRegion(region, [x, -z, y]) : inBox(box, [x, -z, y]))) {
            fail(`${tile.contentUrl}: vertex ${i / 3} (${x}, ${y}, ${z}) outside its ${region ? 'region' : 'box'}`);
            return;
        }
    }
}

async function walk(tile, parentError, found) {
    // Measured errors may tie between levels (one sample far off at both).
    if (!(tile.geometricError <= parentError)) {
        fail(`${tile.id}: geometric error ${tile.geometricError} above its parent's ${parentError}`);
    }
    if (tile.contentUrl) {
        found.add(path.resolve(tile.contentUrl));
        await checkContent(tile);
    }
    for (const child of tile.children || []) await walk(child, tile.geometricError, found);
}

(async () => {
    const file = path.resolve(folder, 'tileset.json');
    const tileset = await core.parse(fs.readFileSync(file), tiles.Tiles3DLoader, {'3d-tiles': {isTileset: true}},
                                     {url: file});
    const found = new Set();
    if (!(tileset.root.geometricError <= tileset.geometricError)) fail('root error above the tileset\'s');
    await walk(tileset.root, Infinity, found);
    // Tiles of levels lie in a folder per level.
    const glbUnder = (dir, prefix) => fs.readdirSync(dir, {withFileTypes: true}).flatMap((entry) =>
        entry.isDirectory() ? glbUnder(path.join(dir, entry.name), prefix + entry.name + '/')
                            : entry.name.endsWith('.glb') ? [prefix + entry.name] : []);
    const onDisk = glbUnder(path.join(folder, 'tiles'), '');
    for (const name of onDisk) {
        if (!found.has(path.resolve(folder, 'tiles', name))) fail(`tiles/${name} is not in the tileset`);
    }
    console.log(`tiles ${found.size} of ${onDisk.length} on disk; ${failures.length} failures`);
    for (const message of failures.slice(0, 20)) console.log('  ' + message);
    process.exit(failures.length === 0 && found.size === onDisk.length ? 0 : 1);
})().catch((error) => {
    console.log('reading failed: ' + error);
    process.exit(1);
});
