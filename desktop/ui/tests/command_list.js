// The router's command names as the build wrote them (desktop/tools/command_names.cpp): the file
// named by TVR_COMMAND_NAMES (ctest sets it), else the dev build's.
import fs from 'node:fs';
import path from 'node:path';

const DEFAULT = path.resolve(import.meta.dirname, '../../../build/dev/desktop/generated/command_names.json');

// [{ name, mode, served }]; throws, saying how to get it, when the list is missing or malformed.
function commandList() {
  const file = process.env.TVR_COMMAND_NAMES || DEFAULT;
  if (!fs.existsSync(file)) throw new Error(`no command list at ${file}: build the target command_names_json, or set TVR_COMMAND_NAMES`);
  const list = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!Array.isArray(list) || list.length === 0 || !list.every((c) => c && typeof c.name === 'string' && c.name !== '')) {
    throw new Error(`${file} is not a list of commands`);
  }
  return list;
}

export { commandList };
