// Renders the full grid's GLB and the --max-error GLB (with its embedded
// normal texture, then without it) in headless Chromium with three.js, and
// compares the simplified renders with the full one: the Pearson correlation
// of the grey levels over the pixels the terrain covers.
// Exit 0 when the textured render correlates at least 0.99 and better than
// the untextured one, 1 otherwise, 77 when Chromium, puppeteer-core or three
// are missing (CTest's skip code).
//   node render_compare.js GRIDMESH SCRATCH_DIR NODE_MODULES_DIR...
// The packages come from GRIDMESH_NODE_MODULES, else the first of the
// given node_modules folders that holds puppeteer-core. GRIDMESH_CHROMIUM
// names the browser; else chromium is looked up in PATH.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const {findChromium, modulesFolder, requireModule, packageFolder, serve, launchChromium} =
    require('../browser/headless.js');

const [gridmesh, scratch, ...modulesDirs] = process.argv.slice(2);
const modulesDir = modulesFolder(modulesDirs);
const kSize = 512;
const kMaxError = '1';


// The page: loads a GLB, renders it at kSize x kSize from a fixed camera
// under one directional light, and returns the pixels' grey levels (-1
// where the terrain is not drawn, on the blue background).
const kPage = `<!doctype html><html><body style="margin:0">
<script type="importmap">{"imports": {"three": "/three/build/three.module.js"}}</script>
<script type="module">
import * as THREE from 'three';
import {GLTFLoader} from '/three/examples/jsm/loaders/GLTFLoader.js';
const size = ${kSize};
const renderer = new THREE.WebGLRenderer({antialias: false, preserveDrawingBuffer: true});
renderer.setPixelRatio(1);
renderer.setSize(size, size);
renderer.setClearColor(0x0000ff, 1);  // blue: never a shade of the grey terrain
document.body.appendChild(renderer.domElement);
const camera = new THREE.PerspectiveCamera(40, 1, 10, 5000);
camera.position.set(256, 800, 1000);
camera.lookAt(256, 0, 256);

function greyLevels() {
    const gl = renderer.getContext();
    const rgba = new Uint8Array(size * size * 4);
    gl.readPixels(0, 0, size, size, gl.RGBA, gl.UNSIGNED_BYTE, rgba);
    const grey = new Array(size * size);
    for (let i = 0; i < size * size; ++i) {
        const p = rgba.subarray(4 * i, 4 * i + 4);
        const background = p[2] > p[0] + 8;
        grey[i] = background ? -1 : 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
    return grey;
}

// mode: 'texture' as loaded, 'plain' without the normal texture, 'derived'
// without TANGENT, the frame three.js then derives from the texture
// coordinates (GLTFLoader flips green for it, as on loading such a file).
window.renderGlb = async (url, mode) => {
    const gltf = await new GLTFLoader().loadAsync(url);
    const scene = new THREE.Scene();
    const light = new THREE.DirectionalLight(0xffffff, 3);
    light.position.set(-300, 250, -100);  // low, from the north-west
    scene.add(light);
    scene.add(gltf.scene);
    let textured = false, tangents = false;
    gltf.scene.traverse((object) => {
        if (!object.isMesh) return;
        tangents = tangents || object.geometry.attributes.tangent !== undefined;
        textured = textured || object.material.normalMap !== null;
        if (mode === 'plain') {
            object.material.normalMap = null;
        } else if (mode === 'derived') {
            object.geometry.deleteAttribute('tangent');
            object.material.normalScale.y = -object.material.normalScale.y;
        }
        object.material.needsUpdate = true;
    });
    renderer.render(scene, camera);
    return {grey: greyLevels(), textured, tangents};
};
window.ready = true;
</script></body></html>`;

function correlation(a, b) {
    let n = 0, sa = 0, sb = 0;
    for (let i = 0; i < a.length; ++i) {
        if (a[i] >= 0 && b[i] >= 0) {
            ++n;
            sa += a[i];
            sb += b[i];
        }
    }
    const ma = sa / n, mb = sb / n;
    let ab = 0, aa = 0, bb = 0;
    for (let i = 0; i < a.length; ++i) {
        if (a[i] >= 0 && b[i] >= 0) {
            ab += (a[i] - ma) * (b[i] - mb);
            aa += (a[i] - ma) ** 2;
            bb += (b[i] - mb) ** 2;
        }
    }
    return {r: ab / Math.sqrt(aa * bb), pixels: n};
}

function writeGlbs() {
    const runs = {'full.glb': [], 'simplified.glb': ['--max-error', kMaxError]};
    for (const [name, extra] of Object.entries(runs)) {
        childProcess.execFileSync(gridmesh, ['-o', path.join(scratch, name), '-q', ...extra],
                                  {stdio: 'inherit'});
    }
}

async function main() {
    const chromium = findChromium();
    const puppeteer = requireModule(modulesDir, 'puppeteer-core');
    const three = packageFolder(modulesDir, 'three', 'examples/jsm/loaders/GLTFLoader.js');
    fs.mkdirSync(scratch, {recursive: true});
    writeGlbs();
    const server = await serve({'/three/': three + '/', '/data/': path.resolve(scratch) + '/'},
                               {'/': kPage});
    const browser = await launchChromium(puppeteer, chromium);
    let status = 1;
    try {
        const page = await browser.newPage();
        page.on('pageerror', (error) => console.log('page error: ' + error.message));
        await page.goto(`http://127.0.0.1:${server.address().port}/`);
        await page.waitForFunction('window.ready === true', {timeout: 20000});
        const render = (name, texture) =>
            page.evaluate((url, t) => window.renderGlb(url, t), '/data/' + name, texture);
        const full = await render('full.glb', 'texture');
        const textured = await render('simplified.glb', 'texture');
        const plain = await render('simplified.glb', 'plain');
        const derived = await render('simplified.glb', 'derived');
        const withMap = correlation(full.grey, textured.grey);
        const withoutMap = correlation(full.grey, plain.grey);
        console.log(`simplified GLB (--max-error ${kMaxError}) has TANGENT: ${textured.tangents}, ` +
                    `normal texture: ${textured.textured}`);
        console.log(`correlation with the full grid's render over ${withMap.pixels} terrain ` +
                    `pixels: with the normal texture ${withMap.r.toFixed(4)}, ` +
                    `without it ${withoutMap.r.toFixed(4)}; with the texture but the frame ` +
                    `three.js derives in place of TANGENT ` +
                    `${correlation(full.grey, derived.grey).r.toFixed(4)}`);
        const ok = textured.tangents && textured.textured && withMap.r >= 0.99 &&
                   withoutMap.r < withMap.r && withMap.pixels > kSize * kSize / 8;
        status = ok ? 0 : 1;
    } finally {
        await browser.close();
        server.close();
    }
    process.exit(status);
}

main().catch((error) => {
    console.log('render failed: ' + error.stack);
    process.exit(1);
});
