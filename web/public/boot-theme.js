// Runs before the style sheet and module: paints the saved theme's background so no white frame shows.
(function () {
  var theme = 'dark';
  try {
    if (window.localStorage.getItem('nimbolux.theme') === 'light') theme = 'light';
  } catch (e) {
    theme = 'dark';
  }
  document.documentElement.setAttribute('data-boot-theme', theme);
})();
