// Builds the open-source notices shown by the page at build time: the page's packages from the lock
// file (everything that ships, not the build tools) and the Debian packages the desktop program links.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

// Debian package → SPDX expression of what the program links (from each package's copyright file).
const DEBIAN = [
  ['libsodium23', 'ISC'], ['libssl3', 'Apache-2.0'], ['zlib1g', 'Zlib'], ['libqrencode4', 'LGPL-2.1-or-later'],
  ['libpng16-16', 'Libpng'], ['libvips42', 'LGPL-2.1-or-later'], ['libarchive13', 'BSD-2-Clause'],
  ['libsqlite3-0', 'blessing'], ['libbrotli1', 'MIT'], ['libicu72', 'Unicode-3.0'], ['libidn2-0', 'LGPL-3.0-or-later OR GPL-2.0-or-later'],
  ['libgtk-3-0', 'LGPL-2.0-or-later'], ['libwebkit2gtk-4.1-0', 'LGPL-2.0-or-later AND BSD-2-Clause'],
  ['libayatana-appindicator3-1', 'LGPL-3.0-only'], ['libboost-dev', 'BSL-1.0'], ['nlohmann-json3-dev', 'MIT'],
];

function debianVersion(pkg) {
  try {
    return execFileSync('dpkg-query', ['-W', '-f=${Version}', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim() || null;
  } catch {
    return null;
  }
}

const underline = (text, c) => `${text}\n${c.repeat(text.length)}`;

export function licenceNotices(lockPath) {
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
  const page = Object.entries(lock.packages ?? {})
    // Type declarations never ship in the page.
    .filter(([k, v]) => k.startsWith('node_modules/') && !v.dev && !k.startsWith('node_modules/@types/'))
    .map(([k, v]) => [k.slice('node_modules/'.length), v.version, v.license ?? 'UNKNOWN'])
    .sort((a, b) => a[0].localeCompare(b[0]));
  const native = DEBIAN.map(([pkg, spdx]) => [pkg, debianVersion(pkg), spdx]).filter(([, v]) => v);
  const line = ([name, version, licence]) => `  ${name} ${version}  ${licence}`;
  return [
    underline('Nimbolux open-source notices', '='), '',
    'Nimbolux is built on the open-source components listed below, each under its own licence.', '',
    underline('Window page (npm packages)', '-'), ...page.map(line), `${page.length} components.`, '',
    underline('Desktop program (Debian packages)', '-'), ...native.map(line), `${native.length} components.`, '',
    'This list is generated from the build\'s lock files at release time.', '',
  ].join('\n');
}

export function licencePlugin(lockPath) {
  const id = 'virtual:licence-notices';
  return {
    name: 'nimbolux-licence-notices',
    resolveId: (source) => (source === id ? `\0${id}` : null),
    load: (resolved) => (resolved === `\0${id}` ? `export default ${JSON.stringify(licenceNotices(lockPath))};` : null),
  };
}
