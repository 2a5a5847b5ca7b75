import { mount } from "svelte";
import App from "./App.svelte";
import "./styles.css";

// Time to first paint, for the test-mode measurement (the page's own clock).
performance.mark("nusk-mount-start");
mount(App, { target: document.getElementById("app")! });
requestAnimationFrame(() => performance.mark("nusk-first-frame"));
