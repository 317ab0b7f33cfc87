// What the browser tests share: finding Chromium, GDAL's programs and the
// npm packages (a missing one is a skip, exit 77: CTest's skip code),
// serving folders and pages from 127.0.0.1, and starting headless Chromium
// with software GL.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

function skip(reason) {
    console.log('skipped: ' + reason);
    process.exit(77);
}

// The first of PATH's folders holding one of `names`; null if none does.
function findProgram(names) {
    for (const dir of (process.env.PATH || '').split(':')) {
        for (const name of names) {
            const candidate = path.join(dir, name);
            if (dir && fs.existsSync(candidate)) {
                return candidate;
            }
        }
    }
    return null;
}

// GRIDMESH_CHROMIUM, else chromium from PATH; skips when there is none.
function findChromium() {
    const chromium = process.env.GRIDMESH_CHROMIUM || findProgram(['chromium', 'chromium-browser']);
    if (!chromium) {
        skip('chromium not found (Debian package chromium; scripts/install-deps installs it)');
    }
    return chromium;
}

// The npm packages' folder: GRIDMESH_NODE_MODULES, else the first of
// `modulesDirs` that holds puppeteer-core.
function modulesFolder(modulesDirs) {
    const dir = [process.env.GRIDMESH_NODE_MODULES, ...modulesDirs].find(
        (d) => d && fs.existsSync(path.join(d, 'puppeteer-core'))) || modulesDirs[0] || '.';
    return path.resolve(dir);
}

function requireModule(modulesDir, name) {
    try {
        return require(path.join(modulesDir, name));
    } catch (error) {
        skip(`${name} not found in ${modulesDir} (scripts/test installs it): ` +
             error.message.split('\n')[0]);
    }
}

// The package's folder, when it holds `inside`; skips otherwise.
function packageFolder(modulesDir, name, inside) {
    const folder = path.join(modulesDir, name);
    if (!fs.existsSync(path.join(folder, inside))) {
        skip(`${name} not found in ${modulesDir} (scripts/test installs it)`);
    }
    return folder;
}

const kTypes = {'.js': 'text/javascript', '.mjs': 'text/javascript', '.html': 'text/html',
                '.json': 'application/json', '.glb': 'model/gltf-binary', '.css': 'text/css',
                '.wasm': 'application/wasm', '.png': 'image/png', '.jpg': 'image/jpeg'};

// Serves `pages` (URL -> HTML text) and the files under `roots` (URL
// prefix -> folder ending in '/'; nothing outside a folder is served) on
// 127.0.0.1, on a free port.
function serve(roots, pages = {}) {
    const server = http.createServer((request, response) => {
        const url = decodeURIComponent(request.url.split('?')[0]);
        if (url in pages) {
            response.writeHead(200, {'Content-Type': 'text/html'});
            response.end(pages[url]);
            return;
        }
        const prefix = Object.keys(roots).find((p) => url.startsWith(p));
        const file = prefix && path.join(roots[prefix], path.normalize(url.slice(prefix.length)));
        if (!file || !file.startsWith(roots[prefix]) || !fs.existsSync(file) ||
            !fs.statSync(file).isFile()) {
            console.log(`  not found: ${url}`);
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, {'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream'});
        response.end(fs.readFileSync(file));
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Headless Chromium drawing WebGL in software, so that any machine
// renders the same pixels.
function launchChromium(puppeteer, chromium, extraArgs = []) {
    return puppeteer.launch({
        executablePath: chromium,
        headless: true,
        args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
               '--ignore-gpu-blocklist', ...extraArgs],
    });
}

module.exports = {skip, findProgram, findChromium, modulesFolder, requireModule, packageFolder,
                  serve, launchChromium};
