// The fixture page's own script: nothing beyond a mark that it ran.
document.documentElement.dataset.loaded = "1";
