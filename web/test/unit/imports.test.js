import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const srcDir = fileURLToPath(new URL('../../src/', import.meta.url));

// Relative module names a file imports or re-exports, statically or at run time.
function relativeImports(text) {
  const found = [];
  const patterns = [
    /^\s*(?:import|export)\s[^'"`;]*?\sfrom\s*['"](\.[^'"]+)['"]/gms,
    /^\s*import\s*['"](\.[^'"]+)['"]/gm,
    /\bimport\s*\(\s*['"](\.[^'"]+)['"]\s*\)/g,
  ];
  for (const re of patterns) for (const m of text.matchAll(re)) found.push(m[1]);
  return found;
}

// The first import cycle among the graph's nodes (as a list of names, first repeated last), or null.
function findCycle(graph) {
  const state = new Map();
  const trail = [];
  const visit = (node) => {
    state.set(node, 'open');
    trail.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') return [...trail.slice(trail.indexOf(next)), next];
      if (!state.has(next)) {
        const cycle = visit(next);
        if (cycle) return cycle;
      }
    }
    trail.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of graph.keys()) {
    if (state.has(node)) continue;
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

function pageGraph() {
  const graph = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.m?js$/.test(entry.name)) {
        const targets = relativeImports(readFileSync(full, 'utf8'))
          .map((name) => path.relative(srcDir, path.resolve(path.dirname(full), name)));
        graph.set(path.relative(srcDir, full), targets);
      }
    }
  };
  walk(srcDir);
  return graph;
}

test('import lines are read in their forms', () => {
  const text = [
    "import { a,\n  b } from './one.js';",
    "import * as two from './two.js';",
    "import './three.css';",
    "export { c } from './four.js';",
    "const x = await import('./five.js');",
    "import MarkdownIt from 'markdown-it';",
    "// a 'from' word in prose: import from here",
  ].join('\n');
  assert.deepEqual(relativeImports(text).sort(), ['./five.js', './four.js', './one.js', './three.css', './two.js']);
  assert.deepEqual(findCycle(new Map([['a', ['b']], ['b', ['c']], ['c', ['a']]])), ['a', 'b', 'c', 'a']);
  assert.equal(findCycle(new Map([['a', ['b', 'c']], ['b', ['c']], ['c', []]])), null);
});

test('the page modules import one another without a cycle', () => {
  const graph = pageGraph();
  assert.ok(graph.has('main.js') && graph.get('main.js').includes('tabs.js'), 'the walk reads main.js');
  const cycle = findCycle(graph);
  assert.equal(cycle, null, `import cycle: ${cycle?.join(' -> ')}`);
});
