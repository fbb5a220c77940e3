import { ViewFrame } from './ViewFrame';

export default function DownloadView() {
  return <ViewFrame id="download" />;
}
