// One style for the pages and their tests; scripts/check-format runs it.
export default {
  printWidth: 120,
  singleQuote: true,
  trailingComma: 'all',
};
