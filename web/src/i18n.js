// Text lookup: the chosen table, else the Chinese table, else the key itself.
import { zh, en } from './texts.js';

export const TABLES = { zh, en };
export const LANG_KEY = 'nimbolux.lang';

// Local storage that throws (or is missing) reads as absent.
export function readStorage(key) {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeStorage(key, value) {
  try {
    globalThis.localStorage?.setItem(key, String(value));
  } catch {
    // A refused write keeps the page working with the old value.
  }
}

export function currentLanguage(stored = readStorage(LANG_KEY)) {
  return Object.hasOwn(TABLES, stored ?? '') ? stored : 'zh';
}

// One pass over the text, so an argument that itself holds "{1}" stays as it came.
export function fillPlaceholders(text, args) {
  return text.replace(/\{(\d+)\}/g, (hole, n) => (Number(n) < args.length ? String(args[Number(n)]) : hole));
}

export function translateIn(lang, key, ...args) {
  const table = TABLES[lang] ?? zh;
  const text = Object.hasOwn(table, key) ? table[key] : Object.hasOwn(zh, key) ? zh[key] : key;
  return fillPlaceholders(text, args);
}

export function translate(key, ...args) {
  return translateIn(currentLanguage(), key, ...args);
}
