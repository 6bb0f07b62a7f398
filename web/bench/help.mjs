// `--help` for a bench script: its leading comment is its help text, printed, and nothing is run.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export function answerHelp(moduleUrl) {
  if (!process.argv.includes('--help') && !process.argv.includes('-h')) return;
  const lines = readFileSync(fileURLToPath(moduleUrl), 'utf8').split('\n');
  const text = [];
  for (const line of lines) {
    if (!line.startsWith('//')) break;
    text.push(line.replace(/^\/\/ ?/, ''));
  }
  console.log(text.join('\n'));
  process.exit(0);
}
