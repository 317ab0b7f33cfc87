// A level-of-detail tileset on the globe, as two real 3D Tiles clients draw it
// in headless Chromium: CesiumJS (cesium.html) and three.js's
// 3d-tiles-renderer (three.html), everything served from 127.0.0.1; any
// request elsewhere is blocked and fails the test.
//
// The tileset is made from a 257 x 257 GeoTIFF of 10 m samples in UTM 33N
// (made here with GDAL: hills of 400 to 1500 m in the Alps, rough at the
// scale of a few samples so that coarser levels depart from them by some
// 100 m), with --levels in tiles of 65: 3 levels, 1, 4 and 16 tiles. Each client looks straight down from far (the raster a fifth of
// the view), mid (most of it) and near (inside one tile), and for each
// view:
//   - the terrain is drawn: no background pixel inside the raster's outline
//     (its border samples, placed by GDAL, projected by the client's own
//     camera; a 3-pixel margin for rasterisation), and almost no terrain
//     outside it;
//   - the client's own counts: tiles visible at every distance;
//   - the content requests per level: far views request no tile of the
//     finest level, mid views something finer than the root, and by the
//     near view the finest level is requested (the client refines as it
//     comes closer);
// and the centre of the tileset's bounds, as the client reads it, lies
// within one cell of the raster's centre as gdalinfo and gdaltransform
// give it.
// Exit 0 when all hold, 1 when one does not, 77 (CTest's skip) when
// Chromium, the npm packages or GDAL's programs are missing.
//   node globe_tiles.js GRIDMESH SCRATCH_DIR NODE_MODULES_DIR...
// GRIDMESH_NODE_MODULES comes first among the module folders;
// GRIDMESH_CHROMIUM names the browser, else chromium is looked up in PATH;
// GRIDMESH_BROWSER_PAGES=three.html (say) runs one client only.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const {skip, findProgram, findChromium, modulesFolder, requireModule, packageFolder, serve,
       launchChromium} = require('./headless.js');

const [gridmesh, scratch, ...modulesDirs] = process.argv.slice(2);
const modulesDir = modulesFolder(modulesDirs);
const kSize = 512;
const kRaster = {width: 257, depth: 257, cell: 10, west: 400000, north: 5207710, crs: 'EPSG:32633'};
const kTileSize = 65;
const kMargin = 3;  // pixels either side of the outline left out of both counts


// ---- the raster, the tileset and what GDAL says about them ------------------

// Hills, with bumps of up to 60 m a few samples across that only the
// finest level holds. The bumps fade out towards the raster's edges, so
// that every level's outline is the raster's.
function height(column, row) {
    const r = kRaster;
    const fade = Math.min(1, column / 8, row / 8, (r.width - 1 - column) / 8, (r.depth - 1 - row) / 8);
    const bumps = 60 * fade * Math.sin(column * 1.9) * Math.cos(row * 2.3);
    return 950 + 450 * Math.sin(column / 23) * Math.cos(row / 31) + 2 * column - row + bumps;
}

function highestSample() {
    let highest = -Infinity;
    for (let row = 0; row < kRaster.depth; ++row) {
        for (let column = 0; column < kRaster.width; ++column) {
            highest = Math.max(highest, height(column, row));
        }
    }
    return highest;
}

// An ASCII grid (GDAL's AAIGrid) turned into a GeoTIFF by gdal_translate.
function writeDem() {
    const r = kRaster;
    const lines = [`ncols ${r.width}`, `nrows ${r.depth}`, `xllcorner ${r.west}`,
                   `yllcorner ${r.north - r.depth * r.cell}`, `cellsize ${r.cell}`];
    for (let row = 0; row < r.depth; ++row) {
        const values = [];
        for (let column = 0; column < r.width; ++column) {
            values.push(height(column, row).toFixed(2));
        }
        lines.push(values.join(' '));
    }
    fs.writeFileSync(path.join(scratch, 'dem.asc'), lines.join('\n') + '\n');
    run('gdal_translate', ['-q', '-a_srs', r.crs, path.join(scratch, 'dem.asc'),
                           path.join(scratch, 'dem.tif')]);
}

function run(program, args, input) {
    return childProcess.execFileSync(program, args, {input, encoding: 'utf8'});
}

// Points of the raster's CRS in another, through gdaltransform.
function transform(points, to) {
    const text = run('gdaltransform', ['-s_srs', kRaster.crs, '-t_srs', to],
                     points.map((p) => p.join(' ')).join('\n') + '\n');
    return text.trim().split('\n').map((line) => line.trim().split(/\s+/).map(Number));
}

// GDAL's view of the raster: its centre in longitude and latitude, one cell
// in degrees there, and the outline (every border sample, with its height)
// in geocentric coordinates.
function gdalFacts() {
    const info = JSON.parse(run('gdalinfo', ['-json', path.join(scratch, 'dem.tif')]));
    const [cx, cy] = info.cornerCoordinates.center;
    const cell = info.geoTransform[1];
    const [centre, east, north] = transform([[cx, cy, 0], [cx + cell, cy, 0], [cx, cy + cell, 0]],
                                            'EPSG:4979');
    const border = [];
    const r = kRaster;
    const sample = (column, row) =>
        [r.west + (column + 0.5) * r.cell, r.north - (row + 0.5) * r.cell, height(column, row)];
    for (let c = 0; c < r.width - 1; ++c) border.push(sample(c, 0));
    for (let z = 0; z < r.depth - 1; ++z) border.push(sample(r.width - 1, z));
    for (let c = r.width - 1; c > 0; --c) border.push(sample(c, r.depth - 1));
    for (let z = r.depth - 1; z > 0; --z) border.push(sample(0, z));
    return {
        centre: centre.slice(0, 2),
        cellDegrees: [Math.hypot(east[0] - centre[0], east[1] - centre[1]),
                      Math.hypot(north[0] - centre[0], north[1] - centre[1])],
        outline: transform(border, 'EPSG:4978'),
        // The middle of tile 0_0, for the near view.
        firstTile: transform([sample(kTileSize / 2, kTileSize / 2)], 'EPSG:4979')[0],
    };
}

// Each tile's depth in the tileset's tree, by content URI; and the number of
// levels that hold content.
function tileDepths(tileset) {
    const depths = new Map();
    const walk = (tile, depth) => {
        if (tile.content) depths.set(tile.content.uri, depth);
        (tile.children || []).forEach((child) => walk(child, depth + 1));
    };
    walk(tileset.root, 0);
    return {depths, levels: new Set(depths.values()).size};
}

// ---- pixels -------------------------------------------------------------------

// True when pixel centre (x, y) is inside the polygon (even-odd rule).
function inside(polygon, x, y) {
    let result = false;
    for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i++) {
        const [xi, yi] = polygon[i], [xj, yj] = polygon[j];
        if ((yi > y) !== (yj > y) && x < xi + (y - yi) * (xj - xi) / (yj - yi)) {
            result = !result;
        }
    }
    return result;
}

function distanceToEdges(polygon, x, y) {
    let best = Infinity;
    for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i++) {
        const [ax, ay] = polygon[j], [bx, by] = polygon[i];
        const dx = bx - ax, dy = by - ay;
        const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy || 1)));
        best = Math.min(best, Math.hypot(x - ax - t * dx, y - ay - t * dy));
    }
    return best;
}

function isBackground(rgba, x, y) {
    const p = 4 * (y * kSize + x);
    return rgba[p + 2] > rgba[p] + 40 && rgba[p + 2] > rgba[p + 1] + 40;
}

// A background pixel none of whose 8 neighbours is background: a ray that
// passed exactly through the corner where four tiles meet, whose shared
// vertex each tile holds relative to its own centre in float32, so that
// the client's sums differ by a fraction of a millimetre.
function isolated(rgba, x, y) {
    for (let dy = -1; dy <= 1; ++dy) {
        for (let dx = -1; dx <= 1; ++dx) {
            const nx = x + dx, ny = y + dy;
            if ((dx || dy) && nx >= 0 && ny >= 0 && nx < kSize && ny < kSize && isBackground(rgba, nx, ny)) {
                return false;
            }
        }
    }
    return true;
}

// Background (blue) and terrain pixels inside the outline and outside it,
// leaving out those within kMargin of it; background pixels inside it that
// are isolated are counted apart.
function countPixels(rgba, outline) {
    const counts = {inside: 0, backgroundInside: 0, isolatedInside: 0, terrain: 0, terrainOutside: 0};
    for (let y = 0; y < kSize; ++y) {
        for (let x = 0; x < kSize; ++x) {
            const background = isBackground(rgba, x, y);
            counts.terrain += background ? 0 : 1;
            const cx = x + 0.5, cy = y + 0.5;
            if (distanceToEdges(outline, cx, cy) <= kMargin) continue;
            if (inside(outline, cx, cy)) {
                ++counts.inside;
                const alone = background && isolated(rgba, x, y);
                counts.isolatedInside += alone ? 1 : 0;
                counts.backgroundInside += background && !alone ? 1 : 0;
            } else if (!background) {
                ++counts.terrainOutside;
            }
        }
    }
    return counts;
}

// ---- one client -----------------------------------------------------------------

async function checkClient(browser, baseUrl, page_, facts, tileset, external) {
    const failures = [];
    const page = await browser.newPage();
    await page.setViewport({width: kSize, height: kSize, deviceScaleFactor: 1});
    await page.setRequestInterception(true);
    const contentRequests = [];
    page.on('request', (request) => {
        const url = new URL(request.url());
        if (url.protocol === 'data:' || url.protocol === 'blob:' ||
            (url.hostname === '127.0.0.1' && url.origin === baseUrl)) {
            if (url.pathname.startsWith('/data/tiles/')) contentRequests.push(url.pathname);
            request.continue();
        } else {
            external.push(request.url());
            request.abort();
        }
    });
    page.on('pageerror', (error) => failures.push('page error: ' + error.message));
    page.on('console', (message) => {
        if (message.type() === 'error') console.log(`  [${page_}] console: ${message.text()}`);
    });
    await page.goto(`${baseUrl}/${page_}`);
    await page.waitForFunction('window.ready === true', {timeout: 60000});
    const name = await page.evaluate(() => window.client.name);
    console.log(`${name}:`);
    await page.evaluate(() => window.client.load('/data/tileset.json'));

    const [lon, lat] = facts.centre;
    const views = [
        {name: 'far', lon, lat, height: 10000},
        {name: 'mid', lon, lat, height: 3500},
        // Low over tile 0_0, yet above every sample, so that the whole
        // outline lies in front of the camera.
        {name: 'near', lon: facts.firstTile[0], lat: facts.firstTile[1], height: highestSample() + 150},
    ];
    const {depths} = tileDepths(tileset);
    const finest = Math.max(...depths.values());
    const reached = new Set();
    for (const view of views) {
        const before = contentRequests.length;
        const settled = await page.evaluate(async (v) => {
            window.client.view(v.lon, v.lat, v.height);
            return window.client.settle();
        }, view);
        const result = await page.evaluate((outline) => {
            const canvas = window.client.canvas();
            const copy = document.createElement('canvas');
            copy.width = canvas.width;
            copy.height = canvas.height;
            const context = copy.getContext('2d');
            context.drawImage(canvas, 0, 0);
            return {
                rgba: Array.from(context.getImageData(0, 0, copy.width, copy.height).data),
                width: copy.width,
                outline: window.client.project(outline),
                stats: window.client.stats(),
            };
        }, facts.outline);
        const label = `  ${view.name} (${view.height / 1000} km up)`;
        if (!settled) failures.push(`${view.name}: the client never finished loading`);
        if (result.width !== kSize) failures.push(`${view.name}: canvas ${result.width} px wide, not ${kSize}`);
        if (result.outline.some((p) => p === null)) {
            failures.push(`${view.name}: the outline is behind the camera`);
            continue;
        }
        const counts = countPixels(result.rgba, result.outline);
        const requests = contentRequests.slice(before);
        const requestedDepths = requests.map((uri) => depths.get(uri.slice('/data/'.length)));
        const perLevel = Array.from({length: finest + 1},
                                    (_, level) => requestedDepths.filter((d) => d === level).length);
        console.log(`${label}: ${counts.inside} px inside the outline, ${counts.backgroundInside} ` +
                    `of them background (and ${counts.isolatedInside} isolated); ${counts.terrain} terrain px, ${counts.terrainOutside} ` +
                    `outside the outline; tiles visible ${result.stats.visible}, loaded ` +
                    `${result.stats.loaded}, content requests ${requests.length} ` +
                    `(per level, root first: ${perLevel.join(', ')})`);
        if (counts.inside < kSize * kSize / 50) {
            failures.push(`${view.name}: the outline covers only ${counts.inside} px`);
        }
        // At most a few isolated pixels (a few rays through tile corners);
        // any gap a pixel wide shows as two or more together.
        if (counts.backgroundInside > 0 || counts.isolatedInside > 3) {
            failures.push(`${view.name}: ${counts.backgroundInside + counts.isolatedInside} background px ` +
                          'inside the terrain\'s outline');
        }
        if (counts.terrainOutside > counts.terrain / 200) {
            failures.push(`${view.name}: ${counts.terrainOutside} terrain px outside the raster's outline`);
        }
        if (!(result.stats.visible >= 1)) failures.push(`${view.name}: no tile visible`);
        if (requestedDepths.some((depth) => depth === undefined)) {
            failures.push(`${view.name}: a request for a file the tileset does not name`);
        }
        if (view.name === 'far' && perLevel[finest] > 0) {
            failures.push(`far: ${perLevel[finest]} tiles of the finest level requested`);
        }
        // A tile requested for an earlier view is not requested again.
        requestedDepths.forEach((depth) => reached.add(depth));
        if (view.name === 'mid' && !(Math.max(...reached) > 0)) {
            failures.push('mid: nothing finer than the root requested');
        }
        if (view.name === 'near' && !reached.has(finest)) {
            failures.push('near: no tile of the finest level requested');
        }
    }
    const centre = await page.evaluate(() => window.client.centre());
    const off = [Math.abs(centre[0] - facts.centre[0]) / facts.cellDegrees[0],
                 Math.abs(centre[1] - facts.centre[1]) / facts.cellDegrees[1]];
    console.log(`  centre of the tileset's bounds ${centre[0].toFixed(6)}, ${centre[1].toFixed(6)}; ` +
                `GDAL's ${facts.centre[0].toFixed(6)}, ${facts.centre[1].toFixed(6)}: ` +
                `${off[0].toFixed(2)} and ${off[1].toFixed(2)} cells off`);
    if (!(off[0] <= 1 && off[1] <= 1)) failures.push('the tileset\'s centre is more than a cell off');
    await page.close();
    return failures.map((f) => `${name}: ${f}`);
}

async function main() {
    const chromium = findChromium();
    for (const program of ['gdal_translate', 'gdalinfo', 'gdaltransform']) {
        if (!findProgram([program])) skip(`${program} not found (Debian package gdal-bin)`);
    }
    const puppeteer = requireModule(modulesDir, 'puppeteer-core');
    const roots = {
        '/cesium/': packageFolder(modulesDir, 'cesium', 'Build/Cesium/Cesium.js') + '/Build/Cesium/',
        '/three/': packageFolder(modulesDir, 'three', 'build/three.module.js') + '/',
        '/tiles3d/': packageFolder(modulesDir, '3d-tiles-renderer', 'build/index.three.js') + '/',
        '/data/': path.resolve(scratch, 'tiles') + '/',
        '/': __dirname + '/',
    };
    fs.rmSync(scratch, {recursive: true, force: true});
    fs.mkdirSync(scratch, {recursive: true});
    writeDem();
    run(gridmesh, [path.join(scratch, 'dem.tif'), '--tile-size', String(kTileSize), '--levels',
                   '-q', '-o', path.join(scratch, 'tiles')]);
    const tileset = JSON.parse(fs.readFileSync(path.join(scratch, 'tiles/tileset.json'), 'utf8'));
    const facts = gdalFacts();
    const server = await serve(roots);
    const baseUrl = `http://127.0.0.1:${server.address().port}`;
    const browser = await launchChromium(puppeteer, chromium, [`--window-size=${kSize},${kSize}`]);
    const failures = [], external = [];
    try {
        for (const page of (process.env.GRIDMESH_BROWSER_PAGES || 'cesium.html,three.html').split(',')) {
            failures.push(...await checkClient(browser, baseUrl, page, facts, tileset, external));
        }
    } finally {
        await browser.close();
        server.close();
    }
    console.log(`requests outside 127.0.0.1: ${external.length}`);
    if (external.length > 0) {
        failures.push('requests outside 127.0.0.1 (blocked): ' + [...new Set(external)].slice(0, 5).join(', '));
    }
    failures.forEach((f) => console.log('FAILED: ' + f));
    process.exit(failures.length === 0 ? 0 : 1);
}

main().catch((error) => {
    console.log('failed: ' + error.stack);
    process.exit(1);
});
