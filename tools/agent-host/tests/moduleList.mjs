// Preloaded into a host under test (NODE_OPTIONS=--import): writes the Node modules the process
// loaded, one a line, to the file NV_MODULE_LIST names when the process ends.
import fs from 'node:fs';

process.on('exit', () => fs.writeFileSync(process.env.NV_MODULE_LIST, process.moduleLoadList.join('\n')));
