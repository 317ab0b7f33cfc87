// Validates one GLB file with the gltf-validator package and prints its
// report's counts. Exit 0 when the report has no errors and no warnings,
// 1 when it has, 3 when the package cannot be loaded (the caller skips).
//   node validate_glb.js FILE.glb [NODE_MODULES_DIR]
'use strict';
const fs = require('fs');
const path = require('path');

const [file, modulesDir] = process.argv.slice(2);
let validator;
try {
    validator = modulesDir ? require(path.join(path.resolve(modulesDir), 'gltf-validator'))
                           : require('gltf-validator');
} catch (error) {
    console.log('gltf-validator not found: ' + error.message.split('\n')[0]);
    process.exit(3);
}

validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {maxIssues: 20})
    .then((report) => {
        const issues = report.issues;
        console.log(`errors ${issues.numErrors}, warnings ${issues.numWarnings}, ` +
                    `infos ${issues.numInfos}, hints ${issues.numHints}`);
        for (const message of issues.messages) {
            console.log(`  ${message.code} ${message.pointer || ''}: ${message.message}`);
        }
        process.exit(issues.numErrors === 0 && issues.numWarnings === 0 ? 0 : 1);
    })
    .catch((error) => {
        console.log('validation failed: ' + error);
        process.exit(1);
    });
