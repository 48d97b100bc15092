// The native "about" request opens the settings page scrolled to its About section; the page may
// not be on screen yet, so the request waits for the section to register.
let section: HTMLElement | null = null;
let pending = false;

function scroll(element: HTMLElement) {
  element.scrollIntoView?.({ block: "start" });
}

export function scrollToAbout(): void {
  if (section) scroll(section);
  else pending = true;
}

// Called by the settings page with its About section; the returned function unregisters it.
export function registerAboutSection(element: HTMLElement): () => void {
  section = element;
  if (pending) {
    pending = false;
    scroll(element);
  }
  return () => {
    if (section === element) section = null;
  };
}
